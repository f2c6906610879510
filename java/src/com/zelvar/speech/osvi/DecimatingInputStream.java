package com.zelvar.speech.osvi;

/**
 * Down-samples 16-bit PCM audio. The caller fills an input byte array; each
 * {@link #process} call decimates as much of it as the output room allows,
 * moves the unconsumed bytes to the front of that same array and leaves their
 * count in {@link #getInputBufferWritePos()}.
 */
public final class DecimatingInputStream implements AutoCloseable {
  static {
    NativeLibrary.ensureLoaded();
  }

  private long nativeHandle;

  /** Bytes left at the front of the input array; written by the library. */
  private int inputBufferWritePos;

  public DecimatingInputStream(int inputSampleRate, int outputSampleRate, int idealBufferSize) {
    nativeHandle = nativeNew(inputSampleRate, outputSampleRate, idealBufferSize);
  }

  /** Returns the bytes written to {@code output} from {@code outputOffset} on. */
  public int process(
      byte[] input, int inputLength, byte[] output, int outputOffset, int outputLength) {
    return nativeProcess(nativeHandle, input, inputLength, output, outputOffset, outputLength);
  }

  public int getInputBufferWritePos() {
    return inputBufferWritePos;
  }

  /** Extra input samples the decimator's filter needs (samples, not bytes). */
  public int getExtraSamplesNeededInInput() {
    return nativeGetExtraSamplesNeededInInput(nativeHandle);
  }

  @Override
  public void close() {
    long handle = nativeHandle;
    nativeHandle = 0;
    nativeClose(handle);
  }

  static native long nativeNew(int inputSampleRate, int outputSampleRate, int idealBufferSize);

  native int nativeProcess(
      long handle,
      byte[] input,
      int inputLength,
      byte[] output,
      int outputOffset,
      int outputLength);

  static native int nativeGetExtraSamplesNeededInInput(long handle);

  static native void nativeClose(long handle);
}
