package com.zelvar.speech.osvi;

/** A loaded hotword model; recognizers are created on it. */
public final class ZelvarHotwordData implements AutoCloseable {
  static {
    NativeLibrary.ensureLoaded();
  }

  /** The native handle, read by the library when a recognizer is created. */
  private long nativeHotwordData;

  /**
   * @param numChannels channels interleaved in the audio given to recognizers
   * @param channelToUse the channel that is listened to
   * @param dropCoarseStage true to run without the model's coarse stage
   */
  public ZelvarHotwordData(
      byte[] hotwordDataBytes,
      int sampleRate,
      int numChannels,
      int channelToUse,
      boolean dropCoarseStage) {
    nativeHotwordData =
        nativeNew(hotwordDataBytes, sampleRate, numChannels, channelToUse, dropCoarseStage);
  }

  /** The model's id, or null when the model carries none. */
  public String getHotwordModelId() {
    return nativeGetHotwordModelId(nativeHotwordData);
  }

  public boolean isSpeakerVerificationEnabled() {
    return nativeIsSpeakerVerificationEnabled(nativeHotwordData);
  }

  public boolean isSpeakerModelCompatible(byte[] speakerModel) {
    return nativeIsSpeakerModelCompatible(nativeHotwordData, speakerModel);
  }

  public int getMaxNumImpostorAttemptsForVoiceUnlock() {
    return nativeMaxNumImpostorAttemptsForVoiceUnlock(nativeHotwordData);
  }

  /** The bytes (all channels) one processing step consumes. */
  public int getIdealBufferBytes() {
    return nativeIdealBufferBytes(nativeHotwordData);
  }

  /** Close every recognizer made on this data first: they point into it. */
  @Override
  public void close() {
    long handle = nativeHotwordData;
    nativeHotwordData = 0;
    nativeClose(handle);
  }

  static native long nativeNew(
      byte[] hotwordDataBytes,
      int sampleRate,
      int numChannels,
      int channelToUse,
      boolean dropCoarseStage);

  static native void nativeClose(long handle);

  static native String nativeGetHotwordModelId(long handle);

  static native boolean nativeIsSpeakerVerificationEnabled(long handle);

  static native boolean nativeIsSpeakerModelCompatible(long handle, byte[] speakerModel);

  static native int nativeMaxNumImpostorAttemptsForVoiceUnlock(long handle);

  static native int nativeIdealBufferBytes(long handle);
}
