package com.zelvar.speech.osvi;

import static com.zelvar.speech.osvi.HotwordModels.HIGH_VOICE;
import static com.zelvar.speech.osvi.HotwordModels.IDEAL_SAMPLES;
import static com.zelvar.speech.osvi.HotwordModels.LOW_VOICE;
import static com.zelvar.speech.osvi.HotwordModels.SPEAKER_MODEL_BYTES;
import static com.zelvar.speech.osvi.HotwordModels.pcm;
import static com.zelvar.speech.osvi.HotwordModels.voice;
import static com.zelvar.speech.osvi.testing.Expect.raises;
import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotSame;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertSame;
import static org.junit.Assert.assertTrue;

import com.zelvar.speech.osvi.ZelvarHotwordRecognizer.AdaptSpeakerModelResult;
import com.zelvar.speech.osvi.ZelvarHotwordRecognizer.ZelvarHotwordResult;
import com.zelvar.speech.osvi.ZelvarHotwordRecognizer.ZelvarHotwordResult.SpeakerResult;
import java.util.Arrays;
import org.junit.Test;

/**
 * The speaker flows in a real JVM: models made from processed audio, recognizers created with
 * them, adaptation, and models of another verifier refused. Two voices (tones of 32 and 6
 * samples) have orthogonal d-vectors, so a model scores 1.0 for its own voice and 0.0 for the
 * other.
 */
public class ZelvarHotwordSpeakerTest {
  private static ZelvarHotwordResult hear(ZelvarHotwordRecognizer recognizer, int voice) {
    byte[] audio = pcm(voice(voice));
    ZelvarHotwordResult r = recognizer.process(audio, 0, audio.length);
    assertTrue(r.hotwordDetected);
    return r;
  }

  /** A speaker model made from one confident firing of the voice. */
  private static byte[] enrol(ZelvarHotwordData data, int voice) {
    try (ZelvarHotwordRecognizer recognizer = new ZelvarHotwordRecognizer(data)) {
      // Without enrolled models nothing is scored.
      assertNull(hear(recognizer, voice).speakerResult);
      byte[] model = recognizer.newSpeakerFromProcessedAudio();
      assertEquals(SPEAKER_MODEL_BYTES, model.length);
      assertTrue(data.isSpeakerModelCompatible(model));
      return model;
    }
  }

  @Test
  public void enrolledModelsScoreTheirVoice() {
    try (ZelvarHotwordData data = HotwordModels.data("speaker")) {
      byte[] low = enrol(data, LOW_VOICE);
      byte[] high = enrol(data, HIGH_VOICE);
      assertFalse(Arrays.equals(low, high));
      // The null entry leaves its slot empty: it scores 0 and is never the best.
      try (ZelvarHotwordRecognizer recognizer =
              new ZelvarHotwordRecognizer(data, new byte[][] {low, null, high})) {
        ZelvarHotwordResult r = hear(recognizer, LOW_VOICE);
        SpeakerResult speaker = r.speakerResult;
        assertEquals(0, speaker.bestSpeaker);
        assertArrayEquals(new float[] {1.0f, 0.0f, 0.0f}, speaker.speakerScores, 0.0f);
        assertTrue(speaker.speakerDetected && speaker.shouldAdapt && speaker.authenticated);
        float[] scores = speaker.speakerScores;

        recognizer.reset();
        assertSame(speaker, hear(recognizer, HIGH_VOICE).speakerResult);
        assertEquals(2, speaker.bestSpeaker);
        assertSame(scores, speaker.speakerScores);
        assertArrayEquals(new float[] {0.0f, 0.0f, 1.0f}, scores, 0.0f);

        // A call without a firing scores nobody.
        recognizer.reset();
        byte[] silence = new byte[2 * IDEAL_SAMPLES];
        assertNull(recognizer.process(silence, 0, silence.length).speakerResult);
        assertEquals(-1, speaker.bestSpeaker);
        assertFalse(speaker.speakerDetected || speaker.shouldAdapt || speaker.authenticated);
      }
    }
  }

  @Test
  public void adaptationReturnsANewResultEachCall() {
    try (ZelvarHotwordData data = HotwordModels.data("speaker")) {
      byte[] low = enrol(data, LOW_VOICE);
      try (ZelvarHotwordRecognizer recognizer =
              new ZelvarHotwordRecognizer(data, new byte[][] {low, null})) {
        hear(recognizer, LOW_VOICE);
        AdaptSpeakerModelResult first = recognizer.adaptSpeakerModel(0);
        AdaptSpeakerModelResult second = recognizer.adaptSpeakerModel(0);
        AdaptSpeakerModelResult emptySlot = recognizer.adaptSpeakerModel(1);
        assertNotSame(first, second);
        assertNotSame(first.speakerModel, second.speakerModel);
        // 1 - 1 / (utterances + 1): two, three, and one (a first enrolment).
        assertEquals(1.0f - 1.0f / 3.0f, first.modelScore, 0.0f);
        assertEquals(0.75f, second.modelScore, 0.0f);
        assertEquals(0.5f, emptySlot.modelScore, 0.0f);
        // The same voice leaves the activations (from byte 32 on) as they were; the utterance
        // count differs.
        assertEquals(SPEAKER_MODEL_BYTES, first.speakerModel.length);
        assertArrayEquals(Arrays.copyOfRange(low, 32, SPEAKER_MODEL_BYTES),
            Arrays.copyOfRange(first.speakerModel, 32, SPEAKER_MODEL_BYTES));
        assertFalse(Arrays.equals(low, first.speakerModel));
        assertTrue(data.isSpeakerModelCompatible(second.speakerModel));
        assertArrayEquals(low, emptySlot.speakerModel);

        for (int index : new int[] {-1, 2, Integer.MIN_VALUE}) {
          raises(ArrayIndexOutOfBoundsException.class, "Invalid speaker model index",
              () -> recognizer.adaptSpeakerModel(index));
        }
      }
      // A recognizer created without models has its one slot: adapting it enrols.
      try (ZelvarHotwordRecognizer recognizer = new ZelvarHotwordRecognizer(data)) {
        hear(recognizer, LOW_VOICE);
        AdaptSpeakerModelResult enrolled = recognizer.adaptSpeakerModel(0);
        assertEquals(0.5f, enrolled.modelScore, 0.0f);
        assertArrayEquals(low, enrolled.speakerModel);
        raises(ArrayIndexOutOfBoundsException.class, "Invalid speaker model index",
            () -> recognizer.adaptSpeakerModel(1));
      }
    }
  }

  @Test
  public void newSpeakerFromProcessedAudioKeepsModelZero() {
    try (ZelvarHotwordData data = HotwordModels.data("speaker")) {
      byte[] low = enrol(data, LOW_VOICE);
      try (ZelvarHotwordRecognizer recognizer =
              new ZelvarHotwordRecognizer(data, new byte[][] {low})) {
        float[] before = hear(recognizer, LOW_VOICE).speakerResult.speakerScores.clone();
        assertArrayEquals(new float[] {1.0f}, before, 0.0f);
        recognizer.reset();
        hear(recognizer, HIGH_VOICE);
        byte[] high = recognizer.newSpeakerFromProcessedAudio();
        assertNotEquals(Arrays.toString(low), Arrays.toString(high));
        // A new array per call.
        assertNotSame(high, recognizer.newSpeakerFromProcessedAudio());
        recognizer.reset();
        assertArrayEquals(before, hear(recognizer, LOW_VOICE).speakerResult.speakerScores, 0.0f);
        // Model 0 is still the low voice's: adapting it to that voice keeps its activations.
        assertArrayEquals(Arrays.copyOfRange(low, 32, SPEAKER_MODEL_BYTES),
            Arrays.copyOfRange(recognizer.adaptSpeakerModel(0).speakerModel, 32,
                SPEAKER_MODEL_BYTES));
      }
    }
  }

  @Test
  public void manySpeakerModels() {
    try (ZelvarHotwordData data = HotwordModels.data("speaker")) {
      byte[] low = enrol(data, LOW_VOICE);
      byte[][] models = new byte[40][];
      for (int i = 0; i < models.length; i += 2) {
        models[i] = low;
      }
      try (ZelvarHotwordRecognizer recognizer = new ZelvarHotwordRecognizer(data, models)) {
        SpeakerResult speaker = hear(recognizer, LOW_VOICE).speakerResult;
        assertEquals(40, speaker.speakerScores.length);
        for (int i = 0; i < models.length; i++) {
          assertEquals("model " + i, i % 2 == 0 ? 1.0f : 0.0f, speaker.speakerScores[i], 0.0f);
        }
        // Of equal scores the last wins.
        assertEquals(38, speaker.bestSpeaker);
      }
    }
  }

  @Test
  public void modelsOfAnotherVerifierAreRefused() {
    byte[] foreign;
    try (ZelvarHotwordData other = HotwordModels.data("speaker_other_verifier")) {
      foreign = enrol(other, LOW_VOICE);
    }
    try (ZelvarHotwordData data = HotwordModels.data("speaker")) {
      assertFalse(data.isSpeakerModelCompatible(foreign));
      raises(IllegalArgumentException.class, "Invalid speaker model provided",
          () -> new ZelvarHotwordRecognizer(data, new byte[][] {foreign}));
      // Damaged bytes of a good model are refused too.
      byte[] low = enrol(data, LOW_VOICE);
      byte[] damaged = Arrays.copyOf(low, low.length - 1);
      assertFalse(data.isSpeakerModelCompatible(damaged));
      raises(IllegalArgumentException.class, "Invalid speaker model provided",
          () -> new ZelvarHotwordRecognizer(data, new byte[][] {low, damaged}));
    }
  }

  @Test
  public void dataWithoutSpeakerVerification() {
    try (ZelvarHotwordData data = HotwordModels.data("basic");
        ZelvarHotwordRecognizer recognizer = new ZelvarHotwordRecognizer(data)) {
      raises(UnsupportedOperationException.class,
          "Speaker verification is not supported with the given data",
          recognizer::newSpeakerFromProcessedAudio);
      raises(ArrayIndexOutOfBoundsException.class, "Invalid speaker model index",
          () -> recognizer.adaptSpeakerModel(0));
    }
  }
}
