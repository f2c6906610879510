package com.zelvar.speech.osvi;

/** A loaded endpointer model; endpointers are created on it. */
public final class ZelvarEndpointerData implements AutoCloseable {
  static {
    NativeLibrary.ensureLoaded();
  }

  /** The native handle, read by the library when an endpointer is created. */
  private long nativeEndpointerData;

  public ZelvarEndpointerData(byte[] endpointerDataBytes, int sampleRate) {
    nativeEndpointerData = nativeNew(endpointerDataBytes, sampleRate);
  }

  /** The bytes one processing step consumes. */
  public int getIdealBufferBytes() {
    return nativeIdealBufferBytes(nativeEndpointerData);
  }

  /** The model's id, or null when the model carries none. */
  public String getEndpointerModelId() {
    return nativeGetEndpointerModelId(nativeEndpointerData);
  }

  /** Close every endpointer made on this data first: they point into it. */
  @Override
  public void close() {
    long handle = nativeEndpointerData;
    nativeEndpointerData = 0;
    nativeClose(handle);
  }

  static native long nativeNew(byte[] endpointerDataBytes, int sampleRate);

  static native void nativeClose(long handle);

  static native int nativeIdealBufferBytes(long handle);

  static native String nativeGetEndpointerModelId(long handle);
}
