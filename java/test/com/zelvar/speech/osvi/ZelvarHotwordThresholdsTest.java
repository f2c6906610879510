package com.zelvar.speech.osvi;

import static com.zelvar.speech.osvi.HotwordModels.HIGH_VOICE;
import static com.zelvar.speech.osvi.HotwordModels.IDEAL_SAMPLES;
import static com.zelvar.speech.osvi.HotwordModels.LOW_VOICE;
import static com.zelvar.speech.osvi.HotwordModels.SAMPLE_RATE;
import static com.zelvar.speech.osvi.HotwordModels.pcm;
import static com.zelvar.speech.osvi.HotwordModels.toneAtFrame30;
import static com.zelvar.speech.osvi.HotwordModels.voice;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import com.zelvar.speech.osvi.ZelvarHotwordRecognizer.ZelvarHotwordResult;
import com.zelvar.speech.osvi.ZelvarHotwordRecognizer.ZelvarHotwordResult.SpeakerResult;
import org.junit.Test;

/**
 * Thresholds at and above the top of their fixed-point range lie above every score the recognizer
 * can reach: such a model never fires, while one whose threshold a score reaches still does.
 */
public class ZelvarHotwordThresholdsTest {
  /** The calls, of one ideal buffer each, that detected the phrase while hearing the audio. */
  private static int detections(String modelName, byte[] audio) {
    int detected = 0;
    try (ZelvarHotwordData data = HotwordModels.data(modelName);
        ZelvarHotwordRecognizer recognizer = new ZelvarHotwordRecognizer(data)) {
      int at = 0;
      while (at < audio.length) {
        ZelvarHotwordResult r =
            recognizer.process(audio, at, Math.min(2 * IDEAL_SAMPLES, audio.length - at));
        assertTrue(r.bytesConsumed > 0);
        if (r.hotwordDetected) {
          detected++;
        }
        at += r.bytesConsumed;
      }
    }
    return detected;
  }

  @Test
  public void phraseThresholdsAtTheTopOfQ15NeverFire() {
    byte[] silence = new byte[2 * SAMPLE_RATE];
    byte[] tone = pcm(toneAtFrame30());
    for (String name :
        new String[] {"threshold_top", "threshold_2", "threshold_3", "threshold_1e30"}) {
      assertEquals(name + " on silence", 0, detections(name, silence));
      assertEquals(name + " on the tone", 0, detections(name, tone));
    }
    for (String name : new String[] {"basic", "threshold_tone_score"}) {
      assertEquals(name + " on silence", 0, detections(name, silence));
      assertTrue(name + " on the tone", detections(name, tone) > 0);
    }
  }

  /** Detected, should adapt, authenticated: the speaker result of one firing of the voice. */
  private static String speakerFlags(ZelvarHotwordData data, byte[] model, int voice) {
    try (ZelvarHotwordRecognizer recognizer =
            new ZelvarHotwordRecognizer(data, new byte[][] {model})) {
      byte[] audio = pcm(voice(voice));
      ZelvarHotwordResult r = recognizer.process(audio, 0, audio.length);
      assertTrue(r.hotwordDetected);
      SpeakerResult s = r.speakerResult;
      return s.speakerDetected + " " + s.shouldAdapt + " " + s.authenticated;
    }
  }

  @Test
  public void speakerThresholdsAtTheTopOfQ8AreNeverReached() {
    byte[] low;
    try (ZelvarHotwordData data = HotwordModels.data("speaker");
        ZelvarHotwordRecognizer recognizer = new ZelvarHotwordRecognizer(data)) {
      byte[] audio = pcm(voice(LOW_VOICE));
      assertTrue(recognizer.process(audio, 0, audio.length).hotwordDetected);
      low = recognizer.newSpeakerFromProcessedAudio();
    }
    // The model scores 1.0 for its own voice and 0.0 for the other.
    String[][] cases = {
      {"speaker_threshold_1", "true true true", "false false false"},
      {"speaker_threshold_top", "false false false", "false false false"},
      {"speaker_threshold_256", "false false false", "false false false"},
      {"speaker_threshold_1e30", "false false false", "false false false"},
    };
    for (String[] c : cases) {
      try (ZelvarHotwordData data = HotwordModels.data(c[0])) {
        assertEquals(c[0] + " own voice", c[1], speakerFlags(data, low, LOW_VOICE));
        assertEquals(c[0] + " other voice", c[2], speakerFlags(data, low, HIGH_VOICE));
      }
    }
  }
}
