package com.zelvar.speech.osvi;

import static com.zelvar.speech.osvi.HotwordModels.HIGH_VOICE;
import static com.zelvar.speech.osvi.HotwordModels.LOW_VOICE;
import static com.zelvar.speech.osvi.HotwordModels.pcm;
import static com.zelvar.speech.osvi.HotwordModels.voice;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import com.zelvar.speech.osvi.ZelvarHotwordRecognizer.ZelvarHotwordResult;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import org.junit.Test;

/**
 * One data object shared by two recognizers that run on two threads at once: the data are only
 * read after creation, so each recognizer reports exactly what it reports when run alone.
 */
public class ZelvarHotwordThreadsTest {
  private static final int ROUNDS = 20;

  /** Alternating voices, one second each. */
  private static byte[] conversation() {
    int[] voices = {LOW_VOICE, HIGH_VOICE, HIGH_VOICE, LOW_VOICE, LOW_VOICE, HIGH_VOICE};
    byte[] audio = new byte[0];
    for (int voice : voices) {
      byte[] second = pcm(voice(voice));
      int at = audio.length;
      audio = Arrays.copyOf(audio, at + second.length);
      System.arraycopy(second, 0, audio, at, second.length);
    }
    return audio;
  }

  /** Everything every call of a stream reported, in calls of at most {@code chunkBytes}. */
  private static List<String> transcript(
      ZelvarHotwordRecognizer recognizer, byte[] audio, int chunkBytes) {
    recognizer.reset();
    List<String> calls = new ArrayList<>();
    int at = 0;
    while (at < audio.length) {
      ZelvarHotwordResult r =
          recognizer.process(audio, at, Math.min(chunkBytes, audio.length - at));
      StringBuilder call = new StringBuilder();
      call.append(r.bytesConsumed).append(' ').append(r.hotwordDetected);
      call.append(' ').append(ZelvarHotwordRecognizerTest.describe(r.hotwordResults[0]));
      if (r.speakerResult != null) {
        call.append(" speaker ").append(r.speakerResult.bestSpeaker)
            .append(Arrays.toString(r.speakerResult.speakerScores));
      }
      calls.add(call.toString());
      at += r.bytesConsumed;
    }
    return calls;
  }

  private static byte[] enrol(ZelvarHotwordData data, int voice) {
    try (ZelvarHotwordRecognizer recognizer = new ZelvarHotwordRecognizer(data)) {
      byte[] audio = pcm(voice(voice));
      assertTrue(recognizer.process(audio, 0, audio.length).hotwordDetected);
      return recognizer.newSpeakerFromProcessedAudio();
    }
  }

  @Test
  public void sharedDataGivesTheSameResultsOnTwoThreadsAsOneAtATime() throws Exception {
    byte[] audio = conversation();
    try (ZelvarHotwordData data = HotwordModels.data("speaker")) {
      byte[][] models = {enrol(data, LOW_VOICE), enrol(data, HIGH_VOICE)};
      try (ZelvarHotwordRecognizer first = new ZelvarHotwordRecognizer(data, models);
          ZelvarHotwordRecognizer second =
              new ZelvarHotwordRecognizer(data, new byte[][] {models[1]})) {
        List<String> alone1 = transcript(first, audio, 1000);
        List<String> alone2 = transcript(second, audio, 4096);
        assertTrue(alone1.toString(), alone1.stream().anyMatch(c -> c.contains("speaker 1")));
        assertTrue(alone2.toString(), alone2.stream().anyMatch(c -> c.contains("speaker 0")));

        ExecutorService pool = Executors.newFixedThreadPool(2);
        try {
          for (int round = 0; round < ROUNDS; round++) {
            CyclicBarrier start = new CyclicBarrier(2);
            Callable<List<String>> run1 = () -> {
              start.await();
              return transcript(first, audio, 1000);
            };
            Callable<List<String>> run2 = () -> {
              start.await();
              return transcript(second, audio, 4096);
            };
            Future<List<String>> together1 = pool.submit(run1);
            Future<List<String>> together2 = pool.submit(run2);
            assertEquals("round " + round, alone1, together1.get());
            assertEquals("round " + round, alone2, together2.get());
          }
        } finally {
          pool.shutdownNow();
        }
      }
    }
  }
}
