package com.zelvar.speech.osvi;

/**
 * Removes the reference signal's echo from the mixed signal. Each
 * {@link #process} call consumes what it can of both input arrays, moves the
 * unconsumed bytes of each to its front and reports the new fill levels, the
 * aligner's latch and its alignment index through the getters.
 */
public final class EchoCancellingInputStream implements AutoCloseable {
  static {
    NativeLibrary.ensureLoaded();
  }

  private long nativeHandle;

  // Written by the library after each process call.
  private int referenceInputBufferWritePos;
  private int mixedInputBufferWritePos;
  private boolean latched;
  private int alignmentIndex;

  public EchoCancellingInputStream(byte[] echoCancellerConfig, int sampleRate) {
    nativeHandle = nativeNew(echoCancellerConfig, sampleRate);
  }

  /**
   * Returns the bytes written to {@code output}, or -1 when the call consumed
   * and produced nothing.
   */
  public int process(
      byte[] mixedInput,
      int mixedBytesRead,
      byte[] referenceInput,
      int referenceBytesRead,
      byte[] output,
      int outputByteOffset,
      int outputSizeBytes) {
    return nativeProcess(
        nativeHandle,
        mixedInput,
        mixedBytesRead,
        referenceInput,
        referenceBytesRead,
        output,
        outputByteOffset,
        outputSizeBytes);
  }

  /** Returns the bytes of pending output written to {@code output}. */
  public int flush(byte[] output, int outputByteOffset, int outputSizeBytes) {
    return nativeFlush(nativeHandle, output, outputByteOffset, outputSizeBytes);
  }

  /** Bytes of one hop of clean output. */
  public int getIdealOutputSize() {
    return nativeGetIdealOutputSize(nativeHandle);
  }

  public int getReferenceInputBufferWritePos() {
    return referenceInputBufferWritePos;
  }

  public int getMixedInputBufferWritePos() {
    return mixedInputBufferWritePos;
  }

  public boolean isLatched() {
    return latched;
  }

  public int getAlignmentIndex() {
    return alignmentIndex;
  }

  @Override
  public void close() {
    long handle = nativeHandle;
    nativeHandle = 0;
    nativeClose(handle);
  }

  static native long nativeNew(byte[] echoCancellerConfig, int sampleRate);

  native int nativeProcess(
      long handle,
      byte[] mixedInput,
      int mixedBytesRead,
      byte[] referenceInput,
      int referenceBytesRead,
      byte[] output,
      int outputByteOffset,
      int outputSizeBytes);

  static native int nativeFlush(
      long handle, byte[] output, int outputByteOffset, int outputSizeBytes);

  static native int nativeGetIdealOutputSize(long handle);

  static native void nativeClose(long handle);
}
