package com.zelvar.speech.osvi;

/** Reports speech events in audio, on a {@link ZelvarEndpointerData}. */
public final class ZelvarEndpointer implements AutoCloseable {
  static {
    NativeLibrary.ensureLoaded();
  }

  /** What the last processing step found; one object, refilled by every step. */
  public static class ZelvarEndpointerResult {
    /** Bytes consumed since creation or the last reset. */
    public int bytesConsumed;

    public long eventTimestampMs;
    public int endpointerEvent;

    public ZelvarEndpointerResult() {}
  }

  private long nativeHandle;

  public ZelvarEndpointer(ZelvarEndpointerData endpointerData) {
    nativeHandle = nativeNew(endpointerData);
  }

  public ZelvarEndpointerResult process(byte[] audioBuffer, int startByte, int lengthBytes) {
    return nativeProcess(nativeHandle, audioBuffer, startByte, lengthBytes);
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

  static native long nativeNew(ZelvarEndpointerData endpointerData);

  static native void nativeClose(long handle);

  static native ZelvarEndpointerResult nativeProcess(
      long handle, byte[] audioBuffer, int startByte, int lengthBytes);

  static native void nativeReset(long handle);
}
