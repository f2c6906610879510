package com.zelvar.speech.osvi;

import java.io.File;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;

/**
 * The hotword models of the JNI tests and the audio that drives them. The build writes each model
 * to {@code hotword_test_models/<name>.model} beside libosvi.so (its path is the system property
 * {@code osvi.library}), from the same definitions that the native JNI tests use:
 *
 * <ul>
 *   <li>{@code basic}: one phrase, "hey zelvar", threshold 0.5; a tone over frames 30 .. 35
 *       fires at frames 30, 33 and 36 (the steps of calls 10, 11 and 12 of 480 samples);
 *   <li>{@code two_phrases}: and a second phrase, "never", that never fires;
 *   <li>{@code with_id}: basic with the model id "hotword-test-model" and its checksum;
 *   <li>{@code odd_phrase}: basic whose phrase bytes are "hey \xff\xc3\xa9\0tail";
 *   <li>{@code low_confidence}: threshold 0.9 with a band down to 0.4; a burst over frames 31
 *       .. 36 gives one low-confidence firing at frame 45, reported only in enrolment mode;
 *   <li>{@code coarse_two_phrases}: two_phrases behind a coarse stage (silence never runs the
 *       fine stage);
 *   <li>{@code forty_phrases}: basic with forty phrases, "phrase 0" .. "phrase 39";
 *   <li>{@code speaker}: low_confidence with speaker verification (verifier 77, 3 impostor
 *       attempts, speaker models of 42 bytes); {@link #voice} of period 32 or 6 are two speakers;
 *   <li>{@code speaker_other_verifier}: the same with verifier 78 and 255 impostor attempts;
 *   <li>{@code basic_engine}, {@code coarse_two_phrases_engine}: basic and coarse_two_phrases with
 *       their networks stored in the engine's format (model type 1), computing the same values;
 *   <li>{@code basic_engine_uint8}: basic with its fine network as uint8 engine layers, which
 *       quantize their inputs to 8 bits and so compute about the values of basic_engine;
 *   <li>{@code engine_above_cap}: basic with a fine network of one convolution applied at 2^22
 *       places, whose inference object would pass the state cap: ZelvarHotwordData refuses it;
 *   <li>{@code threshold_top}, {@code threshold_2}, {@code threshold_3}, {@code threshold_1e30}:
 *       basic with phrase thresholds of 65535 / 32768, 2.0, 3.0 and 1e30, above every score;
 *       {@code threshold_tone_score}: basic with the tone's score, 32767 / 32768, as threshold;
 *   <li>{@code speaker_threshold_1}, {@code speaker_threshold_top}, {@code speaker_threshold_256},
 *       {@code speaker_threshold_1e30}: speaker with its three speaker thresholds all 1.0, 65535 /
 *       256, 256.0 or 1e30;
 *   <li>{@code endpointer_energy}, {@code endpointer_energy_engine}: endpointer models (see
 *       {@link EndpointerModels}) with the library's own network and with its engine twin;
 *   <li>{@code endpointer_step_fits_an_int}, {@code endpointer_step_beyond_an_int}: endpointer
 *       models at 16384 Hz whose steps of 32767 or 32768 frames of 32768 samples take 2^31 -
 *       65536 or 2^31 bytes.
 * </ul>
 *
 * <p>Frames are 160 samples at 16 kHz and a step takes 3 of them: 480 samples, the ideal buffer.
 */
final class HotwordModels {
  static final int SAMPLE_RATE = 16000;
  static final int FRAME = 160;
  static final int IDEAL_SAMPLES = 480;
  static final int SPEAKER_MODEL_BYTES = 42;
  static final int LOW_VOICE = 32;
  static final int HIGH_VOICE = 6;

  private HotwordModels() {}

  static byte[] model(String name) {
    File library = new File(System.getProperty("osvi.library"));
    File file = new File(new File(library.getParentFile(), "hotword_test_models"), name + ".model");
    try {
      return Files.readAllBytes(file.toPath());
    } catch (IOException e) {
      throw new UncheckedIOException("the build writes " + file, e);
    }
  }

  static ZelvarHotwordData data(String name) {
    return new ZelvarHotwordData(model(name), SAMPLE_RATE, 1, 0, false);
  }

  /**
   * {@code samples} of silence with a triangle wave of amplitude 8000 and {@code period} samples
   * over frames {@code firstFrame} .. {@code firstFrame + frames - 1}.
   */
  static short[] toneBurst(int samples, int firstFrame, int frames, int period) {
    short[] out = new short[samples];
    final int a = 8000;
    int start = firstFrame * FRAME;
    for (int i = 0; i < frames * FRAME && start + i < samples; i++) {
      int phase = i % period;
      int rise = 4 * a * phase / period;
      out[start + i] = (short) (2 * phase < period ? rise - a : 3 * a - rise);
    }
    return out;
  }

  /** One second with a 1 kHz tone over frames 30 .. 35. */
  static short[] toneAtFrame30() {
    return toneBurst(SAMPLE_RATE, 30, 6, 16);
  }

  /** One second in which a speaker's voice fires the speaker model confidently at frame 42. */
  static short[] voice(int period) {
    return toneBurst(SAMPLE_RATE, 31, 18, period);
  }

  /** Frames of one sample per channel, each from its channel's signal. */
  static short[] interleave(short[]... channels) {
    short[] out = new short[channels.length * channels[0].length];
    for (int i = 0; i < channels[0].length; i++) {
      for (int c = 0; c < channels.length; c++) {
        out[i * channels.length + c] = channels[c][i];
      }
    }
    return out;
  }

  /** 16-bit little-endian PCM. */
  static byte[] pcm(short[] samples) {
    byte[] bytes = new byte[2 * samples.length];
    for (int i = 0; i < samples.length; i++) {
      bytes[2 * i] = (byte) samples[i];
      bytes[2 * i + 1] = (byte) (samples[i] >> 8);
    }
    return bytes;
  }
}
