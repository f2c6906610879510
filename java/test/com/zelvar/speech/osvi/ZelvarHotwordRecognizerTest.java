package com.zelvar.speech.osvi;

import static com.zelvar.speech.osvi.HotwordModels.FRAME;
import static com.zelvar.speech.osvi.HotwordModels.IDEAL_SAMPLES;
import static com.zelvar.speech.osvi.HotwordModels.SAMPLE_RATE;
import static com.zelvar.speech.osvi.HotwordModels.interleave;
import static com.zelvar.speech.osvi.HotwordModels.model;
import static com.zelvar.speech.osvi.HotwordModels.pcm;
import static com.zelvar.speech.osvi.HotwordModels.toneAtFrame30;
import static com.zelvar.speech.osvi.HotwordModels.toneBurst;
import static com.zelvar.speech.osvi.testing.Expect.raises;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertSame;
import static org.junit.Assert.assertTrue;

import com.zelvar.speech.osvi.ZelvarHotwordRecognizer.ZelvarHotwordResult;
import com.zelvar.speech.osvi.ZelvarHotwordRecognizer.ZelvarHotwordResult.HotwordResult;
import java.util.ArrayList;
import java.util.List;
import java.util.function.Consumer;
import org.junit.Test;

/** ZelvarHotwordRecognizer in a real JVM: creation, processing and their exceptions. */
public class ZelvarHotwordRecognizerTest {
  private static final String CLOSED = "ZelvarHotwordRecognizer has been closed";

  /** What a phrase's result says, for exact comparisons. */
  static String describe(HotwordResult r) {
    return "fired " + r.hotwordFired + " low " + r.hotwordLowConfidence + " score " + r.hotwordScore
        + " time " + r.hotwordStartTime + ".." + r.hotwordEndTime + " endHint " + r.hotwordEndHint
        + " phrase " + r.phrase;
  }

  /**
   * The whole audio in calls of at most {@code chunkBytes}, each starting where the last one's
   * consumption ended; "bytes/detected" per call.
   */
  static List<String> stream(ZelvarHotwordRecognizer recognizer, byte[] audio, int chunkBytes) {
    List<String> calls = new ArrayList<>();
    int at = 0;
    while (at < audio.length) {
      ZelvarHotwordResult r =
          recognizer.process(audio, at, Math.min(chunkBytes, audio.length - at));
      assertTrue(r.bytesConsumed > 0);
      calls.add(r.bytesConsumed + "/" + r.hotwordDetected);
      at += r.bytesConsumed;
    }
    return calls;
  }

  @Test
  public void creationExceptions() {
    raises(NullPointerException.class, "hotwordData is null.",
        () -> new ZelvarHotwordRecognizer(null));
    raises(NullPointerException.class, "speakerModelBytes must not be null",
        () -> new ZelvarHotwordRecognizer(null, null));
    raises(NullPointerException.class, "hotwordData is null.",
        () -> new ZelvarHotwordRecognizer(null, new byte[1][]));
    try (ZelvarHotwordData plain = HotwordModels.data("basic");
        ZelvarHotwordData speaker = HotwordModels.data("speaker")) {
      raises(UnsupportedOperationException.class,
          "Provided hotwordData does not support speaker verification",
          () -> new ZelvarHotwordRecognizer(plain, new byte[1][]));
      raises(IllegalArgumentException.class, "Invalid speaker model provided",
          () -> new ZelvarHotwordRecognizer(speaker, new byte[][] {null, {7, 0, 0, 1}}));
      // No models at all is fine on either.
      new ZelvarHotwordRecognizer(plain, new byte[0][]).close();
      new ZelvarHotwordRecognizer(speaker, new byte[0][]).close();
    }
  }

  @Test
  public void closedRecognizer() {
    try (ZelvarHotwordData data = HotwordModels.data("speaker")) {
      ZelvarHotwordRecognizer recognizer = new ZelvarHotwordRecognizer(data);
      recognizer.close();
      raises(IllegalStateException.class, CLOSED, () -> recognizer.process(new byte[2], 0, 2));
      raises(IllegalStateException.class, CLOSED, () -> recognizer.setEnrollmentMode(true));
      raises(IllegalStateException.class, CLOSED, () -> recognizer.adaptSpeakerModel(0));
      raises(IllegalStateException.class, CLOSED, recognizer::reset);
      raises(IllegalStateException.class, "ZelvarHotwordDataState has been closed",
          recognizer::newSpeakerFromProcessedAudio);
      recognizer.close();
    }
  }

  @Test
  public void audioArgumentsAreTestedInOrder() {
    try (ZelvarHotwordData data =
            new ZelvarHotwordData(model("basic"), SAMPLE_RATE, 2, 1, false);
        ZelvarHotwordRecognizer recognizer = new ZelvarHotwordRecognizer(data)) {
      byte[] eight = new byte[8];
      raises(IllegalArgumentException.class, "audio buffer must not be null",
          () -> recognizer.process(null, 1, 3));
      raises(IllegalArgumentException.class, "startByte is not 2 byte aligned to sample size",
          () -> recognizer.process(eight, 1, 3));
      raises(IllegalArgumentException.class, "lengthBytes is not a multiple of 2",
          () -> recognizer.process(eight, 2, 3));
      raises(ArrayIndexOutOfBoundsException.class,
          "startByte + lengthBytes is over the end of the audioBuffer",
          () -> recognizer.process(eight, 2, 8));
      raises(ArrayIndexOutOfBoundsException.class,
          "startByte + lengthBytes is over the end of the audioBuffer",
          () -> recognizer.process(eight, -2, 2));
      // 6 bytes are 3 samples: not whole frames of 2 channels.
      raises(IllegalArgumentException.class,
          "Audio does not contain the correct number of samples given the number of channels",
          () -> recognizer.process(eight, 2, 6));
      // The range may end at the array's end; an empty one is accepted too.
      assertEquals(8, recognizer.process(eight, 0, 8).bytesConsumed);
      assertEquals(0, recognizer.process(eight, 8, 0).bytesConsumed);
    }
  }

  @Test
  public void firingFillsTheSameObjectsOnEveryCall() {
    try (ZelvarHotwordData data = HotwordModels.data("basic");
        ZelvarHotwordRecognizer recognizer = new ZelvarHotwordRecognizer(data)) {
      byte[] audio = pcm(toneAtFrame30());
      ZelvarHotwordResult r = recognizer.process(audio, 0, audio.length);
      // The call stops after the step that fired, once frame 30 was in.
      assertEquals(2 * 31 * FRAME, r.bytesConsumed);
      assertTrue(r.speechDetected);
      assertTrue(r.hotwordDetected);
      assertNull(r.speakerResult);
      HotwordResult[] phrases = r.hotwordResults;
      assertEquals(1, phrases.length);
      HotwordResult phrase = phrases[0];
      assertEquals("fired true low false score " + (32767 / 32768.0f)
          + " time 300..330 endHint false phrase hey zelvar", describe(phrase));
      assertTrue(phrase.hotwordPower > 0.0f);
      assertEquals(0.0f, phrase.backgroundPower, 0.0f);
      String text = phrase.phrase;

      // The next step hears the tone too.
      assertSame(r, recognizer.process(audio, 2 * 31 * FRAME, audio.length - 2 * 31 * FRAME));
      assertEquals(2 * 3 * FRAME, r.bytesConsumed);
      assertSame(phrases, r.hotwordResults);
      assertSame(phrase, r.hotwordResults[0]);
      assertSame(text, phrase.phrase);
      assertEquals(330, phrase.hotwordStartTime);

      // Then silence: scored, nothing fires, the string stays.
      assertSame(r, recognizer.process(audio, 2 * 40 * FRAME, audio.length - 2 * 40 * FRAME));
      assertEquals(audio.length - 2 * 40 * FRAME, r.bytesConsumed);
      assertFalse(r.hotwordDetected);
      assertFalse(phrase.hotwordFired);
      assertEquals(0.0f, phrase.hotwordScore, 0.0f);
      assertSame(text, phrase.phrase);
    }
  }

  @Test
  public void phrasesTheCallDidNotScoreReadZero() {
    byte[] silence = new byte[2 * 10 * IDEAL_SAMPLES];
    byte[] bytes = model("coarse_two_phrases");
    // Behind the closed coarse gate the fine stage never runs: no phrase is reported, and no
    // phrase string is made.
    try (ZelvarHotwordData data = new ZelvarHotwordData(bytes, SAMPLE_RATE, 1, 0, false);
        ZelvarHotwordRecognizer recognizer = new ZelvarHotwordRecognizer(data)) {
      ZelvarHotwordResult r = recognizer.process(silence, 0, silence.length);
      assertEquals(2, r.hotwordResults.length);
      for (HotwordResult phrase : r.hotwordResults) {
        assertEquals("fired false low false score 0.0 time 0..0 endHint false phrase null",
            describe(phrase));
        assertEquals(0.0f, phrase.hotwordPower + phrase.backgroundPower, 0.0f);
      }
    }
    // Without the coarse stage both phrases are scored from the first step on.
    try (ZelvarHotwordData data = new ZelvarHotwordData(bytes, SAMPLE_RATE, 1, 0, true);
        ZelvarHotwordRecognizer recognizer = new ZelvarHotwordRecognizer(data)) {
      ZelvarHotwordResult r = recognizer.process(silence, 0, silence.length);
      assertEquals("hey zelvar", r.hotwordResults[0].phrase);
      assertEquals("never", r.hotwordResults[1].phrase);
      byte[] tone = pcm(toneAtFrame30());
      recognizer.process(tone, 0, tone.length);
      assertTrue(r.hotwordResults[0].hotwordFired);
      assertFalse(r.hotwordResults[1].hotwordFired);
      assertEquals(0.0f, r.hotwordResults[1].hotwordPower, 0.0f);
    }
  }

  /** Streams the audio through a new recognizer of the model, handing over every call's result. */
  private static void eachCall(
      String modelName, byte[] audio, int chunkBytes, Consumer<ZelvarHotwordResult> call) {
    try (ZelvarHotwordData data = HotwordModels.data(modelName);
        ZelvarHotwordRecognizer recognizer = new ZelvarHotwordRecognizer(data)) {
      int at = 0;
      while (at < audio.length) {
        ZelvarHotwordResult r =
            recognizer.process(audio, at, Math.min(chunkBytes, audio.length - at));
        assertTrue(r.bytesConsumed > 0);
        call.accept(r);
        at += r.bytesConsumed;
      }
    }
  }

  /** Every call of a stream of the tone, and every phrase result it reports. */
  private static List<String> reports(String modelName, byte[] audio, int chunkBytes) {
    List<String> calls = new ArrayList<>();
    eachCall(modelName, audio, chunkBytes, r -> {
      StringBuilder call = new StringBuilder(r.bytesConsumed + "/" + r.hotwordDetected);
      for (HotwordResult phrase : r.hotwordResults) {
        call.append(" [").append(describe(phrase)).append(" power ").append(phrase.hotwordPower)
            .append("/").append(phrase.backgroundPower).append("]");
      }
      calls.add(call.toString());
    });
    return calls;
  }

  @Test
  public void engineNetworksDetectTheToneExactlyLikeTheOwnNetworks() {
    byte[] audio = pcm(toneAtFrame30());
    for (int chunk : new int[] {2 * IDEAL_SAMPLES, 3000, audio.length}) {
      List<String> own = reports("basic", audio, chunk);
      assertEquals(own, reports("basic_engine", audio, chunk));
      assertTrue(own.toString(), own.stream().anyMatch(c -> c.contains("/true")));
      assertEquals(reports("coarse_two_phrases", audio, chunk),
          reports("coarse_two_phrases_engine", audio, chunk));
    }
  }

  /**
   * Every phrase result of a stream of the tone: its call's consumption and detection and its own
   * firing, times and phrase, with its score beside it in {@code scores}.
   */
  private static List<String> firings(
      String modelName, byte[] audio, int chunkBytes, List<Float> scores) {
    List<String> results = new ArrayList<>();
    eachCall(modelName, audio, chunkBytes, r -> {
      for (HotwordResult phrase : r.hotwordResults) {
        results.add(r.bytesConsumed + "/" + r.hotwordDetected + " fired " + phrase.hotwordFired
            + " time " + phrase.hotwordStartTime + ".." + phrase.hotwordEndTime + " phrase "
            + phrase.phrase);
        scores.add(phrase.hotwordScore);
      }
    });
    return results;
  }

  @Test
  public void uint8EngineNetworkFiresOnTheToneLikeItsFloatTwin() {
    byte[] audio = pcm(toneAtFrame30());
    for (int chunk : new int[] {2 * IDEAL_SAMPLES, 3000, audio.length}) {
      List<Float> floatScores = new ArrayList<>();
      List<Float> uint8Scores = new ArrayList<>();
      List<String> expected = firings("basic_engine", audio, chunk, floatScores);
      assertTrue(expected.toString(), expected.stream().anyMatch(c -> c.contains("fired true")));
      assertEquals(expected, firings("basic_engine_uint8", audio, chunk, uint8Scores));
      for (int i = 0; i < floatScores.size(); i++) {
        assertEquals(floatScores.get(i), uint8Scores.get(i), 0.01f);
      }
    }
  }

  @Test
  public void fortyPhrases() {
    try (ZelvarHotwordData data = HotwordModels.data("forty_phrases");
        ZelvarHotwordRecognizer recognizer = new ZelvarHotwordRecognizer(data)) {
      byte[] audio = pcm(toneAtFrame30());
      ZelvarHotwordResult r = recognizer.process(audio, 0, audio.length);
      assertEquals(40, r.hotwordResults.length);
      for (int i = 0; i < 40; i++) {
        assertTrue(r.hotwordResults[i].hotwordFired);
        assertEquals("phrase " + i, r.hotwordResults[i].phrase);
      }
    }
  }

  @Test
  public void phraseBytesBecomeAValidString() {
    try (ZelvarHotwordData data = HotwordModels.data("odd_phrase");
        ZelvarHotwordRecognizer recognizer = new ZelvarHotwordRecognizer(data)) {
      byte[] silence = new byte[2 * IDEAL_SAMPLES];
      // The byte that is not UTF-8 is replaced; the text ends at the zero byte.
      assertEquals("hey \uFFFD\u00e9",
          recognizer.process(silence, 0, silence.length).hotwordResults[0].phrase);
    }
  }

  @Test
  public void onlyTheConfiguredChannelIsHeard() {
    short[] tone = toneAtFrame30();
    short[] silence = new short[tone.length];
    List<String> heard;
    try (ZelvarHotwordData data = HotwordModels.data("basic");
        ZelvarHotwordRecognizer recognizer = new ZelvarHotwordRecognizer(data)) {
      heard = stream(recognizer, pcm(tone), 2 * IDEAL_SAMPLES);
    }
    assertEquals(34, heard.size());
    assertEquals("960/true", heard.get(10));
    assertEquals("960/true", heard.get(12));
    assertEquals("960/false", heard.get(13));
    byte[] audio = pcm(interleave(silence, tone));
    for (int channel = 0; channel < 2; channel++) {
      try (ZelvarHotwordData data =
              new ZelvarHotwordData(model("basic"), SAMPLE_RATE, 2, channel, false);
          ZelvarHotwordRecognizer recognizer = new ZelvarHotwordRecognizer(data)) {
        // Each call is given all the rest and takes one ideal buffer of frames, counting the
        // bytes of both channels; only channel 1 carries the tone.
        List<String> calls = stream(recognizer, audio, audio.length);
        assertEquals(heard.size(), calls.size());
        for (int k = 0; k < calls.size(); k++) {
          String[] mono = heard.get(k).split("/");
          String expected = 2 * Integer.parseInt(mono[0]) + "/" + (channel == 1 && mono[1].equals("true"));
          assertEquals("call " + k, expected, calls.get(k));
        }
      }
    }
  }

  @Test
  public void oneCallConsumesAtMostOneIdealBufferOfFrames() {
    int channels = 4;
    short[] silence = new short[10 * IDEAL_SAMPLES];
    short[] tone = toneBurst(10 * IDEAL_SAMPLES, 0, 30, 16);
    try (ZelvarHotwordData data =
            new ZelvarHotwordData(model("basic"), SAMPLE_RATE, channels, 3, false);
        ZelvarHotwordRecognizer recognizer = new ZelvarHotwordRecognizer(data)) {
      assertEquals(2 * channels * IDEAL_SAMPLES, data.getIdealBufferBytes());
      // Ten ideal buffers of silence, then of a tone that fires on every step: a call that
      // fires after its first frame still takes the whole ideal buffer.
      for (short[] heard : new short[][] {silence, tone}) {
        byte[] audio = pcm(interleave(silence, silence, silence, heard));
        List<String> calls = stream(recognizer, audio, audio.length);
        List<String> expected = new ArrayList<>();
        for (int k = 0; k < 10; k++) {
          expected.add(data.getIdealBufferBytes() + "/" + (heard == tone));
        }
        assertEquals(expected, calls);
      }
    }
  }

  @Test
  public void enrollmentModeReportsLowConfidenceUntilReset() {
    try (ZelvarHotwordData data = HotwordModels.data("low_confidence");
        ZelvarHotwordRecognizer recognizer = new ZelvarHotwordRecognizer(data)) {
      byte[] audio = pcm(toneBurst(SAMPLE_RATE, 31, 6, 16));
      ZelvarHotwordResult r = recognizer.process(audio, 0, audio.length);
      assertEquals(audio.length, r.bytesConsumed);
      assertFalse(r.hotwordDetected);

      recognizer.reset();
      recognizer.setEnrollmentMode(true);
      assertSame(r, recognizer.process(audio, 0, audio.length));
      assertEquals(2 * (3 * 15 + 1) * FRAME, r.bytesConsumed);
      assertTrue(r.hotwordDetected);
      // Four posteriors of 3 frames end after frame 45.
      assertEquals("fired true low true score " + (8191 / 32768.0f)
          + " time 360..480 endHint true phrase hey zelvar", describe(r.hotwordResults[0]));

      // A reset turns enrolment mode off; setting it off works too.
      recognizer.reset();
      assertFalse(recognizer.process(audio, 0, audio.length).hotwordDetected);
      recognizer.reset();
      recognizer.setEnrollmentMode(true);
      recognizer.setEnrollmentMode(false);
      assertFalse(recognizer.process(audio, 0, audio.length).hotwordDetected);
    }
  }

  @Test
  public void resetReplaysIdentically() {
    try (ZelvarHotwordData data = HotwordModels.data("basic");
        ZelvarHotwordRecognizer recognizer = new ZelvarHotwordRecognizer(data)) {
      byte[] audio = pcm(toneAtFrame30());
      List<String> first = stream(recognizer, audio, 1000);
      recognizer.reset();
      assertEquals(first, stream(recognizer, audio, 1000));
    }
  }
}
