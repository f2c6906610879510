package com.zelvar.speech.osvi;

import static com.zelvar.speech.osvi.testing.Expect.raises;
import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import org.junit.Test;

/**
 * DecimatingInputStream's native methods in a real JVM: the argument checks in their order with
 * their exact texts, the byte counts, the unconsumed bytes moved to the front of the caller's
 * array, and the decimated samples against a direct computation of the filters.
 */
public class DecimatingInputStreamTest {
  private static final String CLOSED = "DecimatingInputStream has been closed";
  private static final String RANGE =
      "outputLength + outputOffset is greater than the length of the output";
  /** The class variant whose inputBufferWritePos field has another name. */
  private static final String WITHOUT_WRITE_POS = "decimating_stream_write_pos_renamed";

  private static boolean realClass() {
    return System.getProperty("osvi.variant", "").isEmpty();
  }

  // ---- 16-bit little-endian samples in byte arrays ----

  private static byte[] toBytes(short[] samples) {
    byte[] bytes = new byte[samples.length * 2];
    for (int i = 0; i < samples.length; i++) {
      bytes[2 * i] = (byte) samples[i];
      bytes[2 * i + 1] = (byte) (samples[i] >> 8);
    }
    return bytes;
  }

  private static short[] toSamples(byte[] bytes, int from, int count) {
    short[] samples = new short[count];
    for (int i = 0; i < count; i++) {
      samples[i] = (short) ((bytes[from + 2 * i] & 0xff) | (bytes[from + 2 * i + 1] << 8));
    }
    return samples;
  }

  private static short[] noise(int n, long seed) {
    Random random = new Random(seed);
    short[] x = new short[n];
    for (int i = 0; i < n; i++) {
      x[i] = (short) random.nextInt(65536);
    }
    return x;
  }

  // ---- the filters over a whole signal, straight from their formulas ----

  private static final int[] TAPS_16K = {-8, 0, 16, 0, -25, 0, 81, 128, 81, 0, -25, 0, 16, 0, -8};
  private static final int[] TAPS_48K = {
    512, 512, 0, -751, -1088, 0, 2305, 4837, 5868, 4837, 2305, 0, -1088, -751, 0, 512, 512
  };

  private static short clampSymmetric(long v) {
    return (short) Math.max(-32767, Math.min(32767, v));
  }

  /** 16000 to 8000: 15 taps from x[2k] on, no history. */
  private static short[] reference16kTo8k(short[] x) {
    List<Short> y = new ArrayList<>();
    for (int k = 0; 2 * k + 14 < x.length; k++) {
      long sum = 0;
      for (int j = 0; j < 15; j++) {
        sum += (long) TAPS_16K[j] * x[2 * k + j];
      }
      y.add(clampSymmetric(sum / 256));
    }
    return unbox(y);
  }

  /** 48000 to 16000: 17 taps over x[3k - 14 .. 3k + 2], zeros before the start. */
  private static short[] reference48kTo16k(short[] x) {
    List<Short> y = new ArrayList<>();
    for (int k = 0; 3 * k + 2 < x.length; k++) {
      long sum = 0;
      for (int j = 0; j < 17; j++) {
        int n = 3 * k - 14 + j;
        sum += n < 0 ? 0 : (long) TAPS_48K[j] * x[n];
      }
      y.add(clampSymmetric(sum / 16384));
    }
    return unbox(y);
  }

  private static short[] unbox(List<Short> list) {
    short[] out = new short[list.size()];
    for (int i = 0; i < out.length; i++) {
      out[i] = list.get(i);
    }
    return out;
  }

  // ---- creation ----

  @Test
  public void creationRefusesArgumentsInOrder() {
    assumeTrue(realClass());
    Object[][] cases = {
      {0, 8000, 160, "inputSampleRate must be positive"},
      {-16000, -32000, 0, "inputSampleRate must be positive"},
      {16000, 16000, 160, "outputSampleRate must be less than inputSampleRate"},
      {16000, 32000, 0, "outputSampleRate must be less than inputSampleRate"},
      {16000, 0, 160, "outputSampleRate must be positive"},
      {16000, Integer.MIN_VALUE, 0, "outputSampleRate must be positive"},
      {48000, 16000, 0, "idealBufferSize must be greater than 0"},
      {48000, 16000, -1, "idealBufferSize must be greater than 0"},
    };
    for (Object[] c : cases) {
      raises(IllegalArgumentException.class, (String) c[3],
          () -> new DecimatingInputStream((Integer) c[0], (Integer) c[1], (Integer) c[2]));
    }
  }

  @Test
  public void missingWritePosFieldIsNamedWithItsType() {
    String variant = System.getProperty("osvi.variant", "");
    assumeTrue(!variant.isEmpty());
    assertEquals(WITHOUT_WRITE_POS, variant);
    raises(NoSuchFieldError.class, "DecimatingInputStream.inputBufferWritePos with type I",
        () -> new DecimatingInputStream(16000, 8000, 160));
  }

  @Test
  public void extraSamplesPerConversion() {
    assumeTrue(realClass());
    int[][] cases = {
      {16000, 8000, 15}, {24000, 16000, 0}, {44100, 16000, 6}, {48000, 16000, 0}, {22050, 8000, 7},
    };
    for (int[] c : cases) {
      try (DecimatingInputStream s = new DecimatingInputStream(c[0], c[1], 160)) {
        assertEquals(c[2], s.getExtraSamplesNeededInInput());
      }
    }
  }

  @Test
  public void closedStreamRaisesAndCloseOfZeroDoesNothing() {
    assumeTrue(realClass());
    DecimatingInputStream s = new DecimatingInputStream(16000, 8000, 160);
    s.close();
    s.close();
    DecimatingInputStream.nativeClose(0);
    raises(IllegalStateException.class, CLOSED, s::getExtraSamplesNeededInInput);
    // The handle is tested before the arrays are looked at.
    raises(IllegalStateException.class, CLOSED, () -> s.process(null, 3, null, 1, 1));
    raises(IllegalStateException.class, CLOSED,
        () -> s.process(new byte[40], 40, new byte[40], 0, 40));
  }

  // ---- processing ----

  @Test
  public void processRefusesArgumentsInOrderAndChangesNothing() {
    assumeTrue(realClass());
    short[] x = noise(20, 1);
    try (DecimatingInputStream s = new DecimatingInputStream(16000, 8000, 160)) {
      byte[] in = toBytes(x);
      byte[] out = new byte[40];
      Arrays.fill(out, (byte) 0x5a);
      // A first call sets the write position that the refused calls must keep.
      byte[] first = toBytes(noise(16, 2));
      assertEquals(2, s.process(first, 32, new byte[8], 0, 8));
      assertEquals(28, s.getInputBufferWritePos());
      byte[] inBefore = in.clone();
      byte[] outBefore = out.clone();

      Object[][] cases = {
        {null, 3, null, 1, 1, IllegalArgumentException.class, "input buffer can not be null"},
        {in, 3, null, 1, 1, IllegalArgumentException.class, "inputLength is not a multiple of 2"},
        {in, -1, out, 0, 40, IllegalArgumentException.class, "inputLength is not a multiple of 2"},
        {in, -2, null, 1, 1, ArrayIndexOutOfBoundsException.class, "inputLength is negative"},
        {in, 42, null, 1, 1, ArrayIndexOutOfBoundsException.class,
          "inputLength is greater than the length of the input"},
        {in, 40, null, 1, 1, IllegalArgumentException.class, "output buffer can not be null"},
        {in, 40, out, 1, 1, IllegalArgumentException.class, "outputOffset is not a multiple of 2"},
        {in, 40, out, 0, 1, IllegalArgumentException.class, "outputLength is not a multiple of 2"},
        {in, 40, out, -2, -2, ArrayIndexOutOfBoundsException.class, "outputOffset is negative"},
        {in, 40, out, 0, -2, ArrayIndexOutOfBoundsException.class, "outputLength is negative"},
        {in, 40, out, 20, 22, ArrayIndexOutOfBoundsException.class, RANGE},
        {in, 40, out, 42, 0, ArrayIndexOutOfBoundsException.class, RANGE},
        // Their int sum wraps to a negative number.
        {in, 40, out, 1 << 30, 1 << 30, ArrayIndexOutOfBoundsException.class, RANGE},
        {in, 40, out, Integer.MAX_VALUE - 1, 2, ArrayIndexOutOfBoundsException.class, RANGE},
        {in, 40, in, 0, 2, IllegalArgumentException.class,
          "output buffer can not be the input buffer"},
      };
      for (Object[] c : cases) {
        @SuppressWarnings("unchecked")
        Class<? extends Throwable> type = (Class<? extends Throwable>) c[5];
        raises(type, (String) c[6],
            () -> s.process((byte[]) c[0], (Integer) c[1], (byte[]) c[2], (Integer) c[3],
                (Integer) c[4]));
        assertArrayEquals(inBefore, in);
        assertArrayEquals(outBefore, out);
        assertEquals(28, s.getInputBufferWritePos());
      }
      // The stream was left as it was: it goes on from the 28 bytes kept.
      byte[] rest = new byte[40];
      System.arraycopy(first, 4, rest, 0, 28);
      byte[] more = toBytes(noise(6, 3));
      System.arraycopy(more, 0, rest, 28, 12);
      assertEquals(6, s.process(rest, 40, out, 0, 40));
    }
  }

  @Test
  public void fortyBytesGiveSixAndLeaveTwentyEightAtTheFront() {
    assumeTrue(realClass());
    short[] x = noise(20, 4);
    byte[] in = toBytes(x);
    byte[] out = new byte[64];
    Arrays.fill(out, (byte) 0x11);
    try (DecimatingInputStream s = new DecimatingInputStream(16000, 8000, 160)) {
      assertEquals(6, s.process(in, 40, out, 10, 50));
      assertEquals(28, s.getInputBufferWritePos());
      assertArrayEquals(Arrays.copyOfRange(toBytes(x), 12, 40), Arrays.copyOfRange(in, 0, 28));
      // The tail of the input array beyond the moved bytes is left as it was.
      assertArrayEquals(Arrays.copyOfRange(toBytes(x), 28, 40), Arrays.copyOfRange(in, 28, 40));
      assertArrayEquals(reference16kTo8k(x), toSamples(out, 10, 3));
      for (int i = 0; i < 64; i++) {
        if (i < 10 || i >= 16) {
          assertEquals("output byte " + i, 0x11, out[i]);
        }
      }
    }
  }

  @Test
  public void noRoomReturnsZeroAndKeepsWhatTheHistoryCannotTake() {
    assumeTrue(realClass());
    short[] x = noise(100, 5);
    byte[] in = toBytes(x);
    byte[] out = new byte[200];
    try (DecimatingInputStream s = new DecimatingInputStream(48000, 16000, 160)) {
      assertEquals(0, s.process(in, 200, out, 0, 0));
      int left = s.getInputBufferWritePos();
      assertTrue("some input goes into the history", left < 200 && left % 2 == 0);
      assertArrayEquals(
          Arrays.copyOfRange(toBytes(x), 200 - left, 200), Arrays.copyOfRange(in, 0, left));
      assertArrayEquals(new byte[200], out);
      // Offered again with room, the rest continues the same stream.
      short[] expected = reference48kTo16k(x);
      assertEquals(expected.length * 2, s.process(in, left, out, 0, 200));
      assertEquals(0, s.getInputBufferWritePos());
      assertArrayEquals(expected, toSamples(out, 0, expected.length));
    }
  }

  /** Feeds `x` the way an app does, in chunks, into rooms of the given sizes. */
  private static short[] stream(int inputRate, int outputRate, short[] x, long seed, int maxRoom) {
    Random random = new Random(seed);
    List<Short> got = new ArrayList<>();
    byte[] in = new byte[8192];
    byte[] out = new byte[2 * maxRoom + 6];
    try (DecimatingInputStream s = new DecimatingInputStream(inputRate, outputRate, 256)) {
      int held = 0;
      int pos = 0;
      for (int round = 0; round < 100000; round++) {
        int n = Math.min(Math.min(x.length - pos, 1 + random.nextInt(600)), (in.length - held) / 2);
        System.arraycopy(toBytes(Arrays.copyOfRange(x, pos, pos + n)), 0, in, held, 2 * n);
        pos += n;
        int room = pos < x.length ? 2 * random.nextInt(maxRoom + 1) : 2 * maxRoom;
        int wrote = s.process(in, held + 2 * n, out, 6, room);
        for (short v : toSamples(out, 6, wrote / 2)) {
          got.add(v);
        }
        held = s.getInputBufferWritePos();
        if (pos == x.length && wrote == 0) {
          break;
        }
      }
    }
    return unbox(got);
  }

  @Test
  public void chunkedStreamEqualsTheWholeSignalReference() {
    assumeTrue(realClass());
    short[] x = noise(9000, 6);
    assertArrayEquals(reference48kTo16k(x), stream(48000, 16000, x, 7, 150));
    assertArrayEquals(reference16kTo8k(x), stream(16000, 8000, x, 8, 150));
  }

  /** Every conversion gives the same samples whatever the chunks and rooms. */
  @Test
  public void outputDoesNotDependOnTheChunks() {
    assumeTrue(realClass());
    short[] x = noise(12000, 9);
    int[][] pairs = {
      {16000, 8000}, {24000, 16000}, {44100, 16000}, {48000, 16000}, {22050, 8000},
      {96000, 16000}, {48000, 44100}, {32000, 16000},
    };
    for (int[] p : pairs) {
      short[] roomy = stream(p[0], p[1], x, 10, 2000);
      short[] cramped = stream(p[0], p[1], x, 11, 3);
      assertTrue(p[0] + " -> " + p[1], roomy.length > 1000);
      assertArrayEquals(p[0] + " -> " + p[1], roomy, cramped);
    }
  }
}
