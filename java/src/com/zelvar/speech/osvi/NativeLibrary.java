package com.zelvar.speech.osvi;

/**
 * Loads the native library once for every class of this package. An app gets
 * libosvi.so by its library name; a test run names the built file with the
 * system property {@code osvi.library}.
 */
final class NativeLibrary {
  static final String PATH_PROPERTY = "osvi.library";

  static {
    String path = System.getProperty(PATH_PROPERTY);
    if (path != null && !path.isEmpty()) {
      System.load(path);
    } else {
      System.loadLibrary("osvi");
    }
  }

  private NativeLibrary() {}

  /** Touching this method runs the static loader above exactly once. */
  static void ensureLoaded() {}
}
