package com.zelvar.speech.osvi;

/**
 * Listens for the hotword phrases of a {@link ZelvarHotwordData}, optionally
 * verifying the speaker against enrolled speaker models.
 */
public final class ZelvarHotwordRecognizer implements AutoCloseable {
  static {
    NativeLibrary.ensureLoaded();
  }

  /** What a process call found; one object, refilled by every call. */
  public static class ZelvarHotwordResult {
    /** Bytes of all channels that the call used. */
    public int bytesConsumed;

    public boolean speechDetected;
    public boolean hotwordDetected;

    /** One entry per phrase of the model. */
    public HotwordResult[] hotwordResults;

    /** Null without speaker verification or when the call scored no speaker. */
    public SpeakerResult speakerResult;

    public ZelvarHotwordResult() {}

    /** One phrase's outcome. */
    public static class HotwordResult {
      public boolean hotwordFired;
      public boolean hotwordLowConfidence;
      public float hotwordScore;
      public long hotwordStartTime;
      public long hotwordEndTime;
      public boolean hotwordEndHint;
      public float hotwordPower;
      public float backgroundPower;
      public String phrase;

      public HotwordResult() {}
    }

    /** The speaker verifier's outcome. */
    public static class SpeakerResult {
      public int bestSpeaker;
      public boolean speakerDetected;
      public boolean shouldAdapt;
      public boolean authenticated;

      /** One score per enrolled speaker model. */
      public float[] speakerScores;

      public SpeakerResult() {}
    }
  }

  /** An adapted speaker model and its score; a new object per call. */
  public static class AdaptSpeakerModelResult {
    public byte[] speakerModel;
    public float modelScore;

    public AdaptSpeakerModelResult() {}
  }

  private long nativeHandle;

  public ZelvarHotwordRecognizer(ZelvarHotwordData hotwordData) {
    nativeHandle = nativeNew(hotwordData);
  }

  /** @param speakerModelBytes enrolled speaker models; a null entry stays empty */
  public ZelvarHotwordRecognizer(ZelvarHotwordData hotwordData, byte[][] speakerModelBytes) {
    nativeHandle = nativeNew(hotwordData, speakerModelBytes);
  }

  public void setEnrollmentMode(boolean enrollmentMode) {
    nativeSetEnrollmentMode(nativeHandle, enrollmentMode);
  }

  public ZelvarHotwordResult process(byte[] audioBuffer, int startByte, int lengthBytes) {
    return nativeProcess(nativeHandle, audioBuffer, startByte, lengthBytes);
  }

  public AdaptSpeakerModelResult adaptSpeakerModel(int speakerIndex) {
    return nativeAdaptSpeakerModel(nativeHandle, speakerIndex);
  }

  /** A speaker model made from the last detection; speaker model 0 is kept. */
  public byte[] newSpeakerFromProcessedAudio() {
    return nativeNewSpeakerFromProcessedAudio(nativeHandle);
  }

  public void reset() {
    nativeReset(nativeHandle);
  }

  @Override
  public void close() {
    long handle = nativeHandle;
    nativeHandle = 0;
    nativeClose(handle);
  }

  static native long nativeNew(ZelvarHotwordData hotwordData);

  static native long nativeNew(ZelvarHotwordData hotwordData, byte[][] speakerModelBytes);

  static native void nativeClose(long handle);

  static native void nativeSetEnrollmentMode(long handle, boolean enrollmentMode);

  static native ZelvarHotwordResult nativeProcess(
      long handle, byte[] audioBuffer, int startByte, int lengthBytes);

  static native AdaptSpeakerModelResult nativeAdaptSpeakerModel(long handle, int speakerIndex);

  static native byte[] nativeNewSpeakerFromProcessedAudio(long handle);

  static native void nativeReset(long handle);
}
