package com.zelvar.speech.osvi.testing;

/**
 * Test-only natives (libosvi_frame_probe.so, path in the system property
 * {@code osvi.frame_probe_library}) that drive the library's JNI frame
 * directly: exceptions, handles, binding, audio arguments, model bytes and
 * model-id strings.
 */
public final class FrameProbe {
  static {
    System.load(System.getProperty("osvi.frame_probe_library"));
  }

  /** The exception helpers, by the index that {@link #raise} takes. */
  public static final Class<?>[] RAISED_CLASSES = {
    OutOfMemoryError.class,
    NoClassDefFoundError.class,
    NoSuchFieldError.class,
    NoSuchMethodError.class,
    RuntimeException.class,
    NullPointerException.class,
    IllegalArgumentException.class,
    ArrayIndexOutOfBoundsException.class,
    IllegalStateException.class,
    UnsupportedOperationException.class,
  };

  private FrameProbe() {}

  public static native void raise(int which, String message);

  /** Raises after a failed field look-up has left the VM's own error pending. */
  public static native void raiseAfterFailedLookUp(int which, String message);

  public static native Class<?> findClass(String slashSeparatedName);

  public static native boolean isNullReference(Object ref);

  public static native long newWeakReference(Object target);

  public static native boolean weakReferenceIsNull(long handle);

  public static native void deleteWeakReference(long handle);

  /** True when the audio arguments pass; otherwise the check's exception. */
  public static native boolean checkAudio(byte[] audio, int startByte, int lengthBytes);

  /** The checked samples, read through the array elements (no copy-back). */
  public static native short[] readAudioElements(
      byte[] audio, int startByte, int lengthBytes, boolean scribbleBeforeRelease);

  /** The checked samples, read as a region copy. */
  public static native short[] readAudioRegion(byte[] audio, int startByte, int lengthBytes);

  public static native long newRecord();

  /** True the first time for a fresh record; raises for handle 0. */
  public static native boolean recordIsZeroed(long handle);

  public static native void closeRecord(long handle);

  public static native boolean requireOpen(long handle, String className);

  public static native boolean requireValidData(long handle, String className);

  /** An instance made without a constructor, with a long field set (unless null). */
  public static native Object allocate(String slashSeparatedName, String longField, long value);

  /**
   * Reads a data object's handle the way a nativeNew does; texts: class name, field name,
   * missing-class text (null for NoClassDefFoundError), missing-field text, deleted text.
   */
  public static native long readDataHandle(Object data, String[] texts);

  /**
   * Binds a result class (fields in order, void constructor, one object) and returns the object;
   * with a null constructor name, binds the fields only and returns the class.
   */
  public static native Object bindResultClass(
      String slashSeparatedName,
      String[] fieldNames,
      String[] signatures,
      String constructorName,
      String outOfMemoryMessage);

  public static native String modelIdString(byte[] idBytes);

  /** {address mod 16, length, block size, copy equals array (1), padding zeroed (1)}. */
  public static native long[] copyModel(byte[] model);
}
