package com.zelvar.speech.osvi;

import static com.zelvar.speech.osvi.testing.Expect.raises;
import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import java.io.ByteArrayOutputStream;
import java.util.Arrays;
import java.util.Random;
import org.junit.Test;

/**
 * EchoCancellingInputStream's native methods in a real JVM: the argument checks in their order
 * with their exact texts, the -1 and 0 results, the unconsumed bytes moved to the front of the
 * caller's arrays, flush before and after the latch, and a synthetic echo end to end.
 */
public class EchoCancellingInputStreamTest {
  private static final String CLOSED = "EchoCancellingInputStream has been closed";
  private static final int RATE = 16000;
  private static final byte[] DEFAULTS = {0};

  // ---- 16-bit little-endian samples in byte arrays ----

  private static byte[] toBytes(short[] samples, int from, int count) {
    byte[] bytes = new byte[count * 2];
    for (int i = 0; i < count; i++) {
      bytes[2 * i] = (byte) samples[from + i];
      bytes[2 * i + 1] = (byte) (samples[from + i] >> 8);
    }
    return bytes;
  }

  private static short sampleAt(byte[] bytes, int index) {
    return (short) ((bytes[2 * index] & 0xff) | (bytes[2 * index + 1] << 8));
  }

  // ---- configuration records: a count byte, then id and little-endian value ----

  private static final class RecordBuilder {
    private final ByteArrayOutputStream entries = new ByteArrayOutputStream();
    private int count;

    RecordBuilder i32(int id, int v) {
      entries.write(id);
      for (int i = 0; i < 4; i++) {
        entries.write(v >> (8 * i));
      }
      count++;
      return this;
    }

    RecordBuilder u8(int id, int v) {
      entries.write(id);
      entries.write(v);
      count++;
      return this;
    }

    RecordBuilder record(int id, RecordBuilder sub) {
      entries.write(id);
      byte[] bytes = sub.bytes();
      entries.write(bytes, 0, bytes.length);
      count++;
      return this;
    }

    byte[] bytes() {
      byte[] body = entries.toByteArray();
      byte[] out = new byte[body.length + 1];
      out[0] = (byte) count;
      System.arraycopy(body, 0, out, 1, body.length);
      return out;
    }
  }

  private static byte[] alignerConfig(RecordBuilder aligner) {
    return new RecordBuilder().record(1, aligner).bytes();
  }

  // ---- signals ----

  /** Low-passed Gaussian noise in 200 ms bursts every 300 ms. */
  private static short[] speechLikeNoise(int n, long seed) {
    Random random = new Random(seed);
    short[] x = new short[n];
    double previous = 0;
    for (int i = 0; i < n; i++) {
      double level = (i % 4800) < 3200 ? 6000 : 300;
      double now = level * random.nextGaussian();
      x[i] = (short) Math.max(-32000, Math.min(32000, Math.round((now + previous) / 1.41)));
      previous = now;
    }
    return x;
  }

  // ---- creation ----

  @Test
  public void creationFailures() {
    raises(
        IllegalArgumentException.class,
        "echoCancellerConfig cannot be null",
        () -> new EchoCancellingInputStream(null, RATE));
    byte[] badUnion = new RecordBuilder().record(2, new RecordBuilder().u8(3, 2)).bytes();
    raises(
        IllegalArgumentException.class,
        "Failed to parse echo canceller config",
        () -> new EchoCancellingInputStream(badUnion, RATE));
    byte[] lpcWithoutConfig = new RecordBuilder().record(2, new RecordBuilder().u8(3, 1)).bytes();
    raises(
        IllegalArgumentException.class,
        "Failed to parse echo canceller config",
        () -> new EchoCancellingInputStream(lpcWithoutConfig, RATE));
    for (int rate : new int[] {0, -16000}) {
      raises(
          OutOfMemoryError.class,
          "Failed to allocate EchoCancellerData",
          () -> new EchoCancellingInputStream(DEFAULTS, rate));
    }
    byte[] minimumAboveRing = alignerConfig(new RecordBuilder().i32(1, 3000));
    raises(
        OutOfMemoryError.class,
        "Failed to allocate EchoCancellerData",
        () -> new EchoCancellingInputStream(minimumAboveRing, RATE));
  }

  @Test
  public void emptyConfigurationGivesTheDefaults() {
    for (byte[] config : new byte[][] {new byte[0], DEFAULTS}) {
      try (EchoCancellingInputStream stream = new EchoCancellingInputStream(config, RATE)) {
        assertEquals(2048, stream.getIdealOutputSize());
      }
    }
  }

  // ---- argument checks ----

  @Test
  public void processChecksInOrder() {
    EchoCancellingInputStream stream = new EchoCancellingInputStream(DEFAULTS, RATE);
    byte[] in = new byte[100];
    byte[] ref = new byte[100];
    byte[] out = new byte[100];
    raises(IllegalArgumentException.class, "mixedInput can not be null",
        () -> stream.process(null, 1, null, 1, null, 1, 1));
    raises(IllegalArgumentException.class, "referenceInput cannot be null",
        () -> stream.process(in, 1, null, 1, null, 1, 1));
    raises(IllegalArgumentException.class, "mixedBytesRead is not a multiple of 2",
        () -> stream.process(in, 1, ref, 1, null, 1, 1));
    raises(IllegalArgumentException.class, "referenceBytesRead is not a multiple of 2",
        () -> stream.process(in, 2, ref, 1, null, 1, 1));
    raises(IllegalArgumentException.class, "output cannot be null",
        () -> stream.process(in, 2, ref, 2, null, 1, 1));
    raises(IllegalArgumentException.class, "outputByteOffset is not a multiple of 2",
        () -> stream.process(in, 2, ref, 2, out, 1, 1));
    raises(IllegalArgumentException.class, "outputSizeBytes is not a multiple of 2",
        () -> stream.process(in, 2, ref, 2, out, 2, 1));
    raises(ArrayIndexOutOfBoundsException.class,
        "outputByteOffset + outputSizeBytes is outside the output array",
        () -> stream.process(in, 2, ref, 2, out, 2, 100));
    raises(ArrayIndexOutOfBoundsException.class,
        "outputByteOffset + outputSizeBytes is outside the output array",
        () -> stream.process(in, 2, ref, 2, out, Integer.MAX_VALUE - 1, Integer.MAX_VALUE - 1));
    raises(ArrayIndexOutOfBoundsException.class, "mixedBytesRead is outside the mixedInput array",
        () -> stream.process(in, 102, ref, 2, out, 0, 100));
    raises(ArrayIndexOutOfBoundsException.class,
        "referenceBytesRead is outside the referenceInput array",
        () -> stream.process(in, 2, ref, -2, out, 0, 100));
    raises(IllegalArgumentException.class,
        "mixedInput, referenceInput and output must be distinct arrays",
        () -> stream.process(in, 2, ref, 2, in, 0, 100));
    stream.close();
    raises(IllegalStateException.class, CLOSED, () -> stream.process(in, 2, ref, 2, out, 0, 100));
    raises(IllegalStateException.class, CLOSED, () -> stream.flush(out, 0, 100));
    raises(IllegalStateException.class, CLOSED, stream::getIdealOutputSize);
    stream.close();  // a closed handle closes to nothing
  }

  @Test
  public void flushChecksInOrder() {
    try (EchoCancellingInputStream stream = new EchoCancellingInputStream(DEFAULTS, RATE)) {
      byte[] out = new byte[10];
      raises(IllegalArgumentException.class, "output cannot be null", () -> stream.flush(null, 1, 1));
      raises(IllegalArgumentException.class, "outputByteOffset is not a multiple of 2",
          () -> stream.flush(out, 1, 1));
      raises(IllegalArgumentException.class, "outputSizeBytes is not a multiple of 2",
          () -> stream.flush(out, 0, 1));
      raises(ArrayIndexOutOfBoundsException.class,
          "outputByteOffset + outputSizeBytes is outside the output array",
          () -> stream.flush(out, 2, 10));
    }
  }

  // ---- results ----

  @Test
  public void minusOneWhenNothingMovesAndZeroWhenOnlyInputIsTaken() {
    try (EchoCancellingInputStream stream = new EchoCancellingInputStream(DEFAULTS, RATE)) {
      short[] signal = speechLikeNoise(500, 1);
      byte[] mixed = toBytes(signal, 0, 500);
      byte[] reference = toBytes(signal, 0, 500);
      byte[] out = new byte[400];
      assertEquals(-1, stream.process(mixed, 1000, reference, 1000, out, 0, 0));
      assertEquals(1000, stream.getMixedInputBufferWritePos());
      assertEquals(1000, stream.getReferenceInputBufferWritePos());
      assertEquals(0, stream.process(mixed, 1000, reference, 600, out, 0, 400));
      assertEquals(0, stream.getMixedInputBufferWritePos());
      assertEquals(0, stream.getReferenceInputBufferWritePos());
      assertFalse(stream.isLatched());
      assertEquals(-1, stream.process(mixed, 0, reference, 0, out, 0, 400));
      // Flush before latching: the buffered mixed samples, raw.
      byte[] flushed = new byte[2000];
      assertEquals(1000, stream.flush(flushed, 0, 2000));
      assertArrayEquals(toBytes(signal, 0, 500), Arrays.copyOf(flushed, 1000));
      assertEquals(0, stream.flush(flushed, 0, 2000));
    }
  }

  // ---- end to end ----

  /** What a caller of the stream keeps: two input arrays it appends to, and what came out. */
  private static final class Driver {
    final EchoCancellingInputStream stream;
    final byte[] mixed = new byte[1 << 17];
    final byte[] reference = new byte[1 << 17];
    int mixedFill;
    int referenceFill;
    final ByteArrayOutputStream output = new ByteArrayOutputStream();
    boolean latchedBefore;
    int latchedAtCall = -1;
    int calls;

    Driver(byte[] config) {
      stream = new EchoCancellingInputStream(config, RATE);
    }

    void add(short[] referenceSamples, int rFrom, int rCount, short[] mixedSamples, int mFrom,
        int mCount) {
      byte[] r = toBytes(referenceSamples, rFrom, rCount);
      System.arraycopy(r, 0, reference, referenceFill, r.length);
      referenceFill += r.length;
      byte[] m = toBytes(mixedSamples, mFrom, mCount);
      System.arraycopy(m, 0, mixed, mixedFill, m.length);
      mixedFill += m.length;
    }

    int process(int room) {
      byte[] out = new byte[room];
      int n = stream.process(mixed, mixedFill, reference, referenceFill, out, 0, room);
      mixedFill = stream.getMixedInputBufferWritePos();
      referenceFill = stream.getReferenceInputBufferWritePos();
      if (n > 0) {
        output.write(out, 0, n);
      }
      calls++;
      if (stream.isLatched() && !latchedBefore) {
        latchedBefore = true;
        latchedAtCall = calls;
      }
      return n;
    }

    int flush(int room) {
      byte[] out = new byte[room];
      int n = stream.flush(out, 0, room);
      output.write(out, 0, n);
      return n;
    }
  }

  /**
   * The reference has a head start of {@code headStart} samples over the mixed signal, whose
   * echo is the reference delayed by {@code delay}: a pure copy, or through a short FIR plus
   * near-end noise.
   */
  private static final class Scene {
    /** Reference samples handed over ahead of their time, as a player's buffer would. */
    static final int LEAD = 16000;

    final short[] reference;
    final short[] echo;
    final short[] nearEnd;
    final short[] mixed;

    Scene(int n, int headStart, int delay, boolean fir) {
      reference = speechLikeNoise(n + headStart + LEAD, 6);
      echo = new short[n];
      nearEnd = new short[n];
      mixed = new short[n];
      double[] taps = fir ? new double[] {0.6, 0.25, -0.15, 0.08, 0.04} : new double[] {1.0};
      Random random = new Random(7);
      for (int q = 0; q < n; q++) {
        double y = 0;
        for (int k = 0; k < taps.length; k++) {
          int p = q + headStart - delay - k;
          if (p >= 0) {
            y += taps[k] * reference[p];
          }
        }
        echo[q] = (short) Math.round(y);
        nearEnd[q] = fir ? (short) Math.round(30 * random.nextGaussian()) : 0;
        mixed[q] = (short) (echo[q] + nearEnd[q]);
      }
    }
  }

  /** Echo return loss enhancement in dB of the output from sample {@code from} on. */
  private static double erle(Scene scene, byte[] out, int from) {
    double echo = 0;
    double residual = 0;
    for (int i = from; i < out.length / 2; i++) {
      echo += (double) scene.echo[i] * scene.echo[i];
      double r = sampleAt(out, i) - scene.nearEnd[i];
      residual += r * r;
    }
    return 10 * Math.log10(echo / Math.max(residual, 1));
  }

  private static void runEndToEnd(int headStart, int delay, boolean fir, int latchCall, String name) {
    int n = RATE * 12;
    Scene scene = new Scene(n, headStart, delay, fir);
    Driver driver = new Driver(DEFAULTS);
    // The reference runs ahead; the aligner takes what it needs and leaves
    // the rest in the caller's array, so the mixed signal sets the pace.
    int lead = headStart + Scene.LEAD;
    driver.add(scene.reference, 0, lead, scene.mixed, 0, 0);
    driver.process(4096);
    for (int pos = 0; pos < n; pos += 320) {
      driver.add(scene.reference, lead + pos, 320, scene.mixed, pos, 320);
      driver.process(4096);
      if (driver.latchedAtCall < 0) {
        assertFalse(driver.stream.isLatched());
      } else {
        assertEquals(headStart - delay, driver.stream.getAlignmentIndex());
      }
    }
    assertTrue(driver.stream.isLatched());
    // One call of 320 mixed samples per 20 ms after the first call.
    assertEquals(latchCall, driver.latchedAtCall);
    byte[] out = driver.output.toByteArray();
    assertTrue(out.length / 2 > RATE * 10);
    double db = erle(scene, out, RATE * 4);
    System.out.printf("%s: echo return loss enhancement %.1f dB%n", name, db);
    assertTrue(name + ": " + db + " dB", db > 20);
    driver.stream.close();
  }

  @Test
  public void endToEndLatchAtTheFirstEvaluation() {
    // 14400 mixed samples after 45 calls of 320: the first evaluation.
    runEndToEnd(4000, 1000, false, 1 + 45, "latch at the first evaluation, pure delayed copy");
    runEndToEnd(4000, 1000, true, 1 + 45, "latch at the first evaluation, fir and noise");
  }

  @Test
  public void endToEndLatchAtALaterEvaluation() {
    // The echo lags more than the head start: latched at the third evaluation (17600 samples).
    runEndToEnd(1000, 3000, false, 1 + 55, "latch at a later evaluation, pure delayed copy");
    runEndToEnd(1000, 3000, true, 1 + 55, "latch at a later evaluation, fir and noise");
  }

  @Test
  public void flushAroundTheLatch() {
    int headStart = 4000;
    Scene scene = new Scene(RATE * 3, headStart, 1000, true);
    Driver driver = new Driver(DEFAULTS);
    driver.add(scene.reference, 0, headStart + 14000, scene.mixed, 0, 14000);
    driver.process(4096);
    assertFalse(driver.stream.isLatched());
    // Before the latch the flush hands back the mixed samples taken, raw.
    assertEquals(2 * 14000, driver.flush(1 << 16));
    assertArrayEquals(toBytes(scene.mixed, 0, 14000), driver.output.toByteArray());

    Driver latched = new Driver(DEFAULTS);
    latched.add(scene.reference, 0, headStart + 30000, scene.mixed, 0, 30000);
    assertEquals(0, latched.process(4096));
    assertTrue(latched.stream.isLatched());
    assertEquals(3000, latched.stream.getAlignmentIndex());
    // A small room leaves clean output pending; the flush completes it and
    // then hands out the mixed samples not yet erased: all 14400 taken.
    assertEquals(200, latched.process(200));
    int flushed = latched.flush(1 << 16);
    assertEquals(2 * 14400 - 200, flushed);
    byte[] out = latched.output.toByteArray();
    assertEquals(sampleAt(toBytes(scene.mixed, 14399, 1), 0), sampleAt(out, 14399));
    latched.stream.close();
  }
}
