package com.zelvar.speech.osvi.testing;

import static com.zelvar.speech.osvi.testing.Expect.raises;
import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertSame;
import static org.junit.Assert.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import org.junit.Test;

/** The JNI frame, driven from a real JVM through the test-only probe library. */
public class FrameProbeTest {
  private static final String OVER_THE_END =
      "startByte + lengthBytes is over the end of the audioBuffer";

  @Test
  public void eachHelperRaisesItsClassWithTheMessage() {
    for (int i = 0; i < FrameProbe.RAISED_CLASSES.length; i++) {
      final int which = i;
      raises(FrameProbe.RAISED_CLASSES[i], "message " + i, () -> FrameProbe.raise(which, "message " + which));
    }
  }

  @Test
  public void ourExceptionReplacesAPendingLookUpError() {
    for (int i = 0; i < FrameProbe.RAISED_CLASSES.length; i++) {
      final int which = i;
      raises(FrameProbe.RAISED_CLASSES[i], "after look-up " + i,
          () -> FrameProbe.raiseAfterFailedLookUp(which, "after look-up " + which));
    }
  }

  @Test
  public void findClassOrThrowNamesTheMissingClass() {
    assertSame(String.class, FrameProbe.findClass("java/lang/String"));
    assertSame(FrameProbe.class, FrameProbe.findClass("com/zelvar/speech/osvi/testing/FrameProbe"));
    raises(NoClassDefFoundError.class, "com/zelvar/speech/osvi/NoSuchClass",
        () -> FrameProbe.findClass("com/zelvar/speech/osvi/NoSuchClass"));
  }

  @Test
  public void nullReferenceIsNullOrRefersToNull() {
    assertTrue(FrameProbe.isNullReference(null));
    assertFalse(FrameProbe.isNullReference(new Object()));
    Object kept = new Object();
    long live = FrameProbe.newWeakReference(kept);
    long collected = FrameProbe.newWeakReference(new Object());
    try {
      for (int i = 0; i < 50 && !FrameProbe.weakReferenceIsNull(collected); i++) {
        System.gc();
      }
      assertTrue(FrameProbe.weakReferenceIsNull(collected));
      assertFalse(FrameProbe.weakReferenceIsNull(live));
      assertNotEquals(null, kept);
    } finally {
      FrameProbe.deleteWeakReference(live);
      FrameProbe.deleteWeakReference(collected);
    }
  }

  /** One row of the audio-argument table. */
  private static final class AudioCase {
    final byte[] audio;
    final int start;
    final int length;
    final Class<?> exception;
    final String message;

    AudioCase(byte[] audio, int start, int length, Class<?> exception, String message) {
      this.audio = audio;
      this.start = start;
      this.length = length;
      this.exception = exception;
      this.message = message;
    }
  }

  @Test
  public void audioArgumentsAreTestedInTheirFixedOrder() {
    final Class<?> iae = IllegalArgumentException.class;
    final Class<?> aioobe = ArrayIndexOutOfBoundsException.class;
    final byte[] ten = new byte[10];
    final int half = 1 << 30;
    AudioCase[] cases = {
      new AudioCase(null, 0, 2, iae, "audio buffer must not be null"),
      new AudioCase(null, 1, 3, iae, "audio buffer must not be null"),
      new AudioCase(ten, 1, 2, iae, "startByte is not 2 byte aligned to sample size"),
      new AudioCase(ten, 1, 3, iae, "startByte is not 2 byte aligned to sample size"),
      new AudioCase(ten, 1, 200, iae, "startByte is not 2 byte aligned to sample size"),
      new AudioCase(ten, -1, 2, iae, "startByte is not 2 byte aligned to sample size"),
      new AudioCase(ten, 0, 3, iae, "lengthBytes is not a multiple of 2"),
      new AudioCase(ten, 2, -1, iae, "lengthBytes is not a multiple of 2"),
      new AudioCase(ten, 2, 10, aioobe, OVER_THE_END),
      new AudioCase(ten, 12, 0, aioobe, OVER_THE_END),
      new AudioCase(ten, -2, 2, aioobe, OVER_THE_END),
      new AudioCase(ten, 2, -2, aioobe, OVER_THE_END),
      new AudioCase(ten, Integer.MIN_VALUE, 0, aioobe, OVER_THE_END),
      new AudioCase(ten, half, half, aioobe, OVER_THE_END),
      new AudioCase(ten, Integer.MAX_VALUE - 1, 2, aioobe, OVER_THE_END),
      new AudioCase(ten, 0, 10, null, null),
      new AudioCase(ten, 4, 6, null, null),
      new AudioCase(ten, 10, 0, null, null),
      new AudioCase(new byte[0], 0, 0, null, null),
    };
    for (AudioCase c : cases) {
      String row = "start " + c.start + ", length " + c.length;
      if (c.exception == null) {
        assertTrue(row, FrameProbe.checkAudio(c.audio, c.start, c.length));
      } else {
        try {
          raises(c.exception, c.message, () -> FrameProbe.checkAudio(c.audio, c.start, c.length));
        } catch (AssertionError e) {
          throw new AssertionError(row + ": " + e.getMessage(), e);
        }
      }
    }
  }

  @Test
  public void audioIsReadAsLittleEndianSamplesFromStartByteWithoutCopyBack() {
    byte[] audio = {0x11, 0x22, 0x34, 0x12, (byte) 0xFF, (byte) 0xFF, 0x00, (byte) 0x80, 0x7F};
    byte[] before = audio.clone();
    short[] expected = {0x1234, -1, Short.MIN_VALUE};
    assertArrayEquals(expected, FrameProbe.readAudioElements(audio, 2, 6, true));
    assertArrayEquals("the Java array is left as it was", before, audio);
    assertArrayEquals(expected, FrameProbe.readAudioRegion(audio, 2, 6));
    assertArrayEquals(new short[0], FrameProbe.readAudioElements(audio, 8, 0, false));
    raises(ArrayIndexOutOfBoundsException.class, OVER_THE_END,
        () -> FrameProbe.readAudioElements(audio, 4, 6, false));
    raises(ArrayIndexOutOfBoundsException.class, OVER_THE_END,
        () -> FrameProbe.readAudioRegion(audio, -2, 4));
  }

  @Test
  public void handleZeroRaisesTheClassSpecificError() {
    String[] closable = {
      "DecimatingInputStream",
      "EchoCancellingInputStream",
      "ZelvarEndpointer",
      "ZelvarHotwordRecognizer",
      "ZelvarHotwordDataState",
    };
    for (String name : closable) {
      assertTrue(FrameProbe.requireOpen(0x1000, name));
      raises(IllegalStateException.class, name + " has been closed", () -> FrameProbe.requireOpen(0, name));
    }
    for (String name : new String[] {"ZelvarHotwordData", "ZelvarEndpointerData"}) {
      assertTrue(FrameProbe.requireValidData(0x1000, name));
      raises(NullPointerException.class, name + " is not valid", () -> FrameProbe.requireValidData(0, name));
    }
  }

  @Test
  public void recordsAreZeroedAndClosingHandleZeroDoesNothing() {
    long handle = FrameProbe.newRecord();
    assertNotEquals(0, handle);
    assertTrue(FrameProbe.recordIsZeroed(handle));
    assertFalse("the probe marks a record it has seen", FrameProbe.recordIsZeroed(handle));
    FrameProbe.closeRecord(handle);
    FrameProbe.closeRecord(0);
    raises(IllegalStateException.class, "FrameProbe has been closed", () -> FrameProbe.recordIsZeroed(0));
  }

  @Test
  public void modelIdStopsAtTheFirstZeroByteAndReplacesInvalidBytes() {
    Object[][] cases = {
      {bytes("hey_zelvar-v3:AbC-_09xyzQwErTyUiOpAsDf"), "hey_zelvar-v3:AbC-_09xyzQwErTyUiOpAsDf"},
      {bytes("abc\0def"), "abc"},
      {bytes("\0abc"), ""},
      {new byte[0], ""},
      {bytes("caf\u00e9 \u20ac \ud83d\ude00"), "caf\u00e9 \u20ac \ud83d\ude00"},
      {new byte[] {'a', (byte) 0xFF, 'b'}, "a\ufffdb"},
      {new byte[] {(byte) 0xC0, (byte) 0x80}, "\ufffd\ufffd"},
      {new byte[] {(byte) 0xED, (byte) 0xA0, (byte) 0x80}, "\ufffd\ufffd\ufffd"},
      {new byte[] {(byte) 0xF4, (byte) 0x90, (byte) 0x80, (byte) 0x80}, "\ufffd\ufffd\ufffd\ufffd"},
      {new byte[] {'x', (byte) 0xE2, (byte) 0x82}, "x\ufffd"},
      {new byte[] {(byte) 0xE2, (byte) 0x82, 'A'}, "\ufffdA"},
      {new byte[] {(byte) 0xE2, (byte) 0x82, 0, (byte) 0xAC}, "\ufffd"},
    };
    for (Object[] c : cases) {
      byte[] id = (byte[]) c[0];
      assertEquals(Arrays.toString(id), c[1], FrameProbe.modelIdString(id));
    }
    byte[] longId = new byte[3000];
    Arrays.fill(longId, (byte) 'q');
    char[] expected = new char[3000];
    Arrays.fill(expected, 'q');
    assertEquals(new String(expected), FrameProbe.modelIdString(longId));
  }

  @Test
  public void modelCopyIsSixteenAlignedWholeAndNeverEmpty() {
    for (int length : new int[] {0, 1, 15, 16, 17, 37, 4096}) {
      byte[] model = new byte[length];
      for (int i = 0; i < length; i++) {
        model[i] = (byte) (i * 7 + 3);
      }
      long[] facts = FrameProbe.copyModel(model);
      String row = "length " + length;
      assertEquals(row, 0, facts[0]);
      assertEquals(row, length, facts[1]);
      assertEquals(row, Math.max(16, (length + 15) / 16 * 16), facts[2]);
      assertEquals(row, 1, facts[3]);
      assertEquals(row, 1, facts[4]);
    }
  }

  private static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }
}
