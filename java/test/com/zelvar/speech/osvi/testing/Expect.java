package com.zelvar.speech.osvi.testing;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.fail;

/** Exact exception checks: the very class (not a subclass) and the whole message. */
public final class Expect {
  /** Code that is expected to throw. */
  public interface Call {
    void run() throws Throwable;
  }

  private Expect() {}

  public static Throwable raises(Class<?> expectedClass, String expectedMessage, Call call) {
    try {
      call.run();
    } catch (Throwable t) {
      assertEquals("exception class (message: " + t.getMessage() + ")", expectedClass, t.getClass());
      assertEquals(expectedMessage, t.getMessage());
      return t;
    }
    fail("expected " + expectedClass.getName() + ": " + expectedMessage);
    return null;
  }
}
