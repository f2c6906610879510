package com.zelvar.speech.osvi;

import static com.zelvar.speech.osvi.EndpointerModels.FRAME_BYTES;
import static com.zelvar.speech.osvi.EndpointerModels.SAMPLE_RATE;
import static com.zelvar.speech.osvi.testing.Expect.raises;
import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertSame;

import com.zelvar.speech.osvi.ZelvarEndpointer.ZelvarEndpointerResult;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import org.junit.Test;

/** ZelvarEndpointerData and ZelvarEndpointer in a real JVM, with the energy-keyed model. */
public class ZelvarEndpointerTest {
  private static final String PARSE_ERROR = "Error parsing endpointer data buffer";

  /** What a result object says, for exact comparisons. */
  private static String describe(ZelvarEndpointerResult r) {
    return expected(r.bytesConsumed, r.eventTimestampMs, r.endpointerEvent);
  }

  private static String expected(int bytes, long time, int event) {
    return "bytes " + bytes + " time " + time + " event " + event;
  }

  @Test
  public void silenceToneSilenceReportsSpeechThenNonSpeech() {
    try (ZelvarEndpointerData data =
            new ZelvarEndpointerData(EndpointerModels.energyModel(), SAMPLE_RATE);
        ZelvarEndpointer endpointer = new ZelvarEndpointer(data)) {
      assertEquals(FRAME_BYTES, data.getIdealBufferBytes());
      byte[] silence = EndpointerModels.silence(1);
      byte[] tone = EndpointerModels.tone(1);
      String[] steps = new String[300];
      ZelvarEndpointerResult first = null;
      for (int step = 0; step < 300; step++) {
        ZelvarEndpointerResult r =
            endpointer.process(step >= 100 && step < 200 ? tone : silence, 0, FRAME_BYTES);
        if (first == null) {
          first = r;
        }
        assertSame(first, r);
        steps[step] = describe(r);
      }
      // Frames 100..199 are loud. Speech is confirmed ten steps after its onset, with 20 frames
      // of margin before it (800 ms); it ends after the offset, its margin and the 20 frames the
      // machine keeps behind (frame 238, 2380 ms).
      assertEquals(expected(110 * FRAME_BYTES, 0, 0), steps[109]);
      assertEquals(expected(111 * FRAME_BYTES, 800, 1), steps[110]);
      assertEquals(expected(258 * FRAME_BYTES, 800, 1), steps[257]);
      assertEquals(expected(259 * FRAME_BYTES, 2380, 0), steps[258]);
      assertEquals(expected(300 * FRAME_BYTES, 2380, 0), steps[299]);
    }
  }

  /** The result after each one-frame step over silence, tone, silence. */
  private static String[] stepsOf(byte[] model) {
    try (ZelvarEndpointerData data = new ZelvarEndpointerData(model, SAMPLE_RATE);
        ZelvarEndpointer endpointer = new ZelvarEndpointer(data)) {
      byte[] silence = EndpointerModels.silence(1);
      byte[] tone = EndpointerModels.tone(1);
      String[] steps = new String[300];
      for (int step = 0; step < 300; step++) {
        steps[step] = describe(
            endpointer.process(step >= 100 && step < 200 ? tone : silence, 0, FRAME_BYTES));
      }
      return steps;
    }
  }

  @Test
  public void engineNetworkReportsExactlyLikeTheOwnNetwork() {
    // The build writes both models beside the hotword test models.
    String[] own = stepsOf(HotwordModels.model("endpointer_energy"));
    String[] engine = stepsOf(HotwordModels.model("endpointer_energy_engine"));
    assertArrayEquals(own, engine);
    assertEquals(expected(111 * FRAME_BYTES, 800, 1), engine[110]);
    assertEquals(expected(259 * FRAME_BYTES, 2380, 0), engine[258]);
  }

  @Test
  public void engineNetworkWithAnLstmLayerRunsEndToEnd() {
    // Its LSTM layer follows the loudness from the first frame of the tone and of the silence
    // after it, so the steps are the own network's.
    String[] own = stepsOf(HotwordModels.model("endpointer_energy"));
    String[] lstm = stepsOf(HotwordModels.model("endpointer_energy_lstm"));
    assertArrayEquals(own, lstm);
    assertEquals(expected(111 * FRAME_BYTES, 800, 1), lstm[110]);
    assertEquals(expected(259 * FRAME_BYTES, 2380, 0), lstm[258]);
  }

  @Test
  public void partialWindowKeepsTheResultUntilAStepRuns() {
    try (ZelvarEndpointerData data =
            new ZelvarEndpointerData(EndpointerModels.energyModel(), SAMPLE_RATE);
        ZelvarEndpointer endpointer = new ZelvarEndpointer(data)) {
      byte[] audio = EndpointerModels.tone(3);
      ZelvarEndpointerResult r = endpointer.process(audio, 0, FRAME_BYTES);
      assertEquals(expected(FRAME_BYTES, 0, 0), describe(r));
      // 100 bytes from an offset do not finish a frame: nothing changes.
      assertEquals(expected(FRAME_BYTES, 0, 0), describe(endpointer.process(audio, 40, 100)));
      // The next call finishes it, takes only the 220 bytes it still needs, and reports the bytes
      // of both calls.
      assertEquals(expected(2 * FRAME_BYTES, 0, 0),
          describe(endpointer.process(audio, 0, 2 * FRAME_BYTES)));
      // The whole array, to its very end, is accepted.
      endpointer.process(audio, audio.length - FRAME_BYTES, FRAME_BYTES);
      assertEquals(expected(3 * FRAME_BYTES, 0, 0), describe(r));

      // An empty array and an empty range change nothing.
      assertEquals(expected(3 * FRAME_BYTES, 0, 0),
          describe(endpointer.process(new byte[0], 0, 0)));
      assertEquals(expected(3 * FRAME_BYTES, 0, 0),
          describe(endpointer.process(audio, audio.length, 0)));

      endpointer.reset();
      assertEquals(expected(0, 0, 0), describe(r));
      assertEquals(expected(FRAME_BYTES, 0, 0),
          describe(endpointer.process(audio, 0, FRAME_BYTES)));
    }
  }

  @Test
  public void resetAfterSpeechStartsOver() {
    try (ZelvarEndpointerData data =
            new ZelvarEndpointerData(EndpointerModels.energyModel(), SAMPLE_RATE);
        ZelvarEndpointer endpointer = new ZelvarEndpointer(data)) {
      byte[] tone = EndpointerModels.tone(1);
      ZelvarEndpointerResult r = null;
      for (int step = 0; step < 20; step++) {
        r = endpointer.process(tone, 0, FRAME_BYTES);
      }
      assertEquals(expected(20 * FRAME_BYTES, 0, 1), describe(r));
      endpointer.reset();
      assertEquals(expected(0, 0, 0), describe(r));
      for (int step = 0; step < 11; step++) {
        assertEquals(0, endpointer.process(tone, 0, FRAME_BYTES).endpointerEvent);
      }
      assertEquals(expected(12 * FRAME_BYTES, 0, 1),
          describe(endpointer.process(tone, 0, FRAME_BYTES)));
    }
  }

  @Test
  public void modelIds() {
    try (ZelvarEndpointerData data =
            new ZelvarEndpointerData(EndpointerModels.energyModel(), SAMPLE_RATE)) {
      assertNull(data.getEndpointerModelId());
    }
    // Ids shorter than the 23 checksum bytes are names only.
    for (String id : new String[] {"endpointer", "twenty-two-bytes-long!"}) {
      byte[] model = EndpointerModels.energyModelWithBareId(id.getBytes(StandardCharsets.UTF_8));
      try (ZelvarEndpointerData data = new ZelvarEndpointerData(model, SAMPLE_RATE)) {
        assertEquals(id, data.getEndpointerModelId());
      }
    }
    byte[] model = EndpointerModels.energyModelWithId("energy-v1");
    String checksum = new String(Arrays.copyOfRange(model, model.length - 23, model.length - 1),
        StandardCharsets.US_ASCII);
    try (ZelvarEndpointerData data = new ZelvarEndpointerData(model, SAMPLE_RATE)) {
      // The text stops at the checksum's zero byte.
      assertEquals("energy-v1" + checksum, data.getEndpointerModelId());
    }
    // A checksum that does not match: in the id, or because the model changed.
    for (int index : new int[] {model.length - 2, model.length - 23, 9}) {
      byte[] bad = model.clone();
      bad[index] ^= 1;
      raises(IllegalArgumentException.class, PARSE_ERROR,
          () -> new ZelvarEndpointerData(bad, SAMPLE_RATE));
    }
  }

  /**
   * The ideal buffer is reported in an int of bytes: a model whose step would take 2^31 bytes is
   * refused when its data is created, and one whose step takes 65536 bytes fewer is reported
   * exactly.
   */
  @Test
  public void idealBufferBeyondAnIntIsRefusedAtCreation() {
    final int rate = 16384;
    try (ZelvarEndpointerData data =
            new ZelvarEndpointerData(HotwordModels.model("endpointer_step_fits_an_int"), rate)) {
      assertEquals(2 * 32767 * 32768, data.getIdealBufferBytes());
    }
    byte[] beyond = HotwordModels.model("endpointer_step_beyond_an_int");
    raises(IllegalArgumentException.class, PARSE_ERROR,
        () -> new ZelvarEndpointerData(beyond, rate));
  }

  @Test
  public void dataExceptions() {
    raises(IllegalArgumentException.class, "endpointerDataBytes must not be null",
        () -> new ZelvarEndpointerData(null, SAMPLE_RATE));
    raises(IllegalArgumentException.class, PARSE_ERROR,
        () -> new ZelvarEndpointerData(new byte[0], SAMPLE_RATE));
    raises(IllegalArgumentException.class, PARSE_ERROR,
        () -> new ZelvarEndpointerData(new byte[] {3, 0x25, 0x25, 0, 0}, SAMPLE_RATE));
    // 10 ms frames at 44.1 kHz have an odd step.
    raises(IllegalArgumentException.class, PARSE_ERROR,
        () -> new ZelvarEndpointerData(EndpointerModels.energyModel(), 44100));

    ZelvarEndpointerData data =
        new ZelvarEndpointerData(EndpointerModels.energyModel(), SAMPLE_RATE);
    data.close();
    raises(NullPointerException.class, "ZelvarEndpointerData is not valid",
        data::getIdealBufferBytes);
    raises(NullPointerException.class, "ZelvarEndpointerData is not valid",
        data::getEndpointerModelId);
    raises(NullPointerException.class, "Provided endpointerData appears to have been deleted",
        () -> new ZelvarEndpointer(data));
    data.close();
  }

  @Test
  public void endpointerExceptions() {
    raises(NullPointerException.class, "endpointerData is null.", () -> new ZelvarEndpointer(null));
    try (ZelvarEndpointerData data =
            new ZelvarEndpointerData(EndpointerModels.energyModel(), SAMPLE_RATE)) {
      ZelvarEndpointer endpointer = new ZelvarEndpointer(data);
      byte[] four = new byte[4];
      raises(IllegalArgumentException.class, "audio buffer must not be null",
          () -> endpointer.process(null, 1, 3));
      raises(IllegalArgumentException.class, "startByte is not 2 byte aligned to sample size",
          () -> endpointer.process(four, 1, 3));
      raises(IllegalArgumentException.class, "lengthBytes is not a multiple of 2",
          () -> endpointer.process(four, 2, 3));
      raises(ArrayIndexOutOfBoundsException.class,
          "startByte + lengthBytes is over the end of the audioBuffer",
          () -> endpointer.process(four, 2, 4));
      raises(ArrayIndexOutOfBoundsException.class,
          "startByte + lengthBytes is over the end of the audioBuffer",
          () -> endpointer.process(four, -2, 2));
      // The refused calls consumed nothing.
      endpointer.process(EndpointerModels.silence(1), 0, FRAME_BYTES);
      assertEquals(expected(FRAME_BYTES, 0, 0),
          describe(endpointer.process(EndpointerModels.silence(1), 0, 0)));

      endpointer.close();
      raises(IllegalStateException.class, "ZelvarEndpointer has been closed",
          () -> endpointer.process(four, 0, 4));
      raises(IllegalStateException.class, "ZelvarEndpointer has been closed", endpointer::reset);
      endpointer.close();
    }
  }

  @Test
  public void endpointersOnOneDataAreIndependent() {
    try (ZelvarEndpointerData data =
            new ZelvarEndpointerData(EndpointerModels.energyModel(), SAMPLE_RATE);
        ZelvarEndpointer loud = new ZelvarEndpointer(data);
        ZelvarEndpointer quiet = new ZelvarEndpointer(data)) {
      ZelvarEndpointerResult a = null;
      ZelvarEndpointerResult b = null;
      for (int step = 0; step < 30; step++) {
        a = loud.process(EndpointerModels.tone(1), 0, FRAME_BYTES);
        b = quiet.process(EndpointerModels.silence(1), 0, FRAME_BYTES);
      }
      assertNotNull(a);
      assertEquals(1, a.endpointerEvent);
      assertEquals(0, b.endpointerEvent);
      assertEquals(30 * FRAME_BYTES, b.bytesConsumed);
    }
  }
}
