package com.zelvar.speech.osvi;

import static com.zelvar.speech.osvi.HotwordModels.IDEAL_SAMPLES;
import static com.zelvar.speech.osvi.HotwordModels.SAMPLE_RATE;
import static com.zelvar.speech.osvi.HotwordModels.model;
import static com.zelvar.speech.osvi.testing.Expect.raises;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import org.junit.Test;

/** ZelvarHotwordData in a real JVM: creation, queries and their exceptions. */
public class ZelvarHotwordDataTest {
  private static final String PARSE_ERROR = "Error parsing hotword data buffer";
  private static final String NOT_VALID = "ZelvarHotwordData is not valid";
  private static final String NO_VERIFICATION =
      "ZelvarHotwordData does not contain speaker verification";

  private static ZelvarHotwordData create(byte[] bytes, int channels, int channelToUse) {
    return new ZelvarHotwordData(bytes, SAMPLE_RATE, channels, channelToUse, false);
  }

  @Test
  public void creationArgumentsAreTestedInOrder() {
    byte[] basic = model("basic");
    raises(IllegalArgumentException.class, "hotwordDataBytes must not be null",
        () -> create(null, 0, 5));
    raises(IllegalArgumentException.class, "numChannels must be positive",
        () -> create(basic, 0, 5));
    raises(IllegalArgumentException.class, "numChannels must be positive",
        () -> create(basic, -1, -1));
    raises(IllegalArgumentException.class, "channelToUse must be less than numChannels",
        () -> create(basic, 2, 2));
    raises(IllegalArgumentException.class, "channelToUse must not be negative",
        () -> create(basic, 2, -1));
    raises(IllegalArgumentException.class, PARSE_ERROR, () -> create(new byte[0], 1, 0));
    raises(IllegalArgumentException.class, PARSE_ERROR,
        () -> create(Arrays.copyOf(basic, 40), 1, 0));
    byte[] withId = model("with_id");
    for (int index : new int[] {withId.length - 2, withId.length - 23, 9}) {
      byte[] bad = withId.clone();
      bad[index] ^= 1;
      raises(IllegalArgumentException.class, PARSE_ERROR, () -> create(bad, 1, 0));
    }
  }

  @Test
  public void anEngineNetworkAboveTheStateCapIsRefused() {
    raises(IllegalArgumentException.class, PARSE_ERROR,
        () -> create(model("engine_above_cap"), 1, 0));
  }

  @Test
  public void idealBufferBytesCountEveryChannelAndFitAnInt() {
    byte[] basic = model("basic");
    int most = Integer.MAX_VALUE / (2 * IDEAL_SAMPLES);
    for (int channels : new int[] {1, 4, most}) {
      try (ZelvarHotwordData data = create(basic, channels, channels - 1)) {
        assertEquals(2 * channels * IDEAL_SAMPLES, data.getIdealBufferBytes());
      }
    }
    for (int channels : new int[] {most + 1, Integer.MAX_VALUE}) {
      raises(IllegalArgumentException.class,
          "numChannels is too large: the ideal buffer size does not fit in an int",
          () -> create(basic, channels, 0));
    }
  }

  @Test
  public void modelIds() {
    try (ZelvarHotwordData data = HotwordModels.data("basic")) {
      assertNull(data.getHotwordModelId());
    }
    byte[] withId = model("with_id");
    String checksum = new String(
        Arrays.copyOfRange(withId, withId.length - 23, withId.length - 1),
        StandardCharsets.US_ASCII);
    try (ZelvarHotwordData data = create(withId, 1, 0)) {
      // The text ends at the checksum's terminating zero byte.
      assertEquals("hotword-test-model" + checksum, data.getHotwordModelId());
    }
  }

  @Test
  public void speakerVerificationQueries() {
    try (ZelvarHotwordData data = HotwordModels.data("basic")) {
      assertFalse(data.isSpeakerVerificationEnabled());
      raises(UnsupportedOperationException.class, NO_VERIFICATION,
          () -> data.isSpeakerModelCompatible(null));
      raises(UnsupportedOperationException.class, NO_VERIFICATION,
          data::getMaxNumImpostorAttemptsForVoiceUnlock);
    }
    try (ZelvarHotwordData data = HotwordModels.data("speaker")) {
      assertTrue(data.isSpeakerVerificationEnabled());
      assertEquals(3, data.getMaxNumImpostorAttemptsForVoiceUnlock());
      raises(IllegalArgumentException.class, "speakerModel must not be null",
          () -> data.isSpeakerModelCompatible(null));
      assertFalse(data.isSpeakerModelCompatible(new byte[0]));
      assertFalse(data.isSpeakerModelCompatible(new byte[] {7, 0, 0, 1, 2, 3}));
    }
    // Stored as an int8 of -1: read back unsigned.
    try (ZelvarHotwordData data = HotwordModels.data("speaker_other_verifier")) {
      assertEquals(255, data.getMaxNumImpostorAttemptsForVoiceUnlock());
    }
  }

  @Test
  public void closedDataIsNotValid() {
    ZelvarHotwordData data = HotwordModels.data("speaker");
    data.close();
    raises(NullPointerException.class, NOT_VALID, data::getHotwordModelId);
    raises(NullPointerException.class, NOT_VALID, data::isSpeakerVerificationEnabled);
    raises(NullPointerException.class, NOT_VALID, () -> data.isSpeakerModelCompatible(null));
    raises(NullPointerException.class, NOT_VALID, data::getMaxNumImpostorAttemptsForVoiceUnlock);
    raises(NullPointerException.class, NOT_VALID, data::getIdealBufferBytes);
    raises(NullPointerException.class, "Provided hotwordData appears to have been deleted",
        () -> new ZelvarHotwordRecognizer(data));
    data.close();
  }
}
