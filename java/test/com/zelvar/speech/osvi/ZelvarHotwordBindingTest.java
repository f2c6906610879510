package com.zelvar.speech.osvi;

import static com.zelvar.speech.osvi.testing.Expect.raises;
import static org.junit.Assert.assertTrue;

import java.util.HashMap;
import java.util.Map;
import org.junit.Test;

/**
 * Creating a recognizer binds the data class's handle and the four result classes. Run on the real
 * classes, where creation works, and once per broken variant (system property {@code
 * osvi.variant}), where creation fails with the exact error, every time it is tried.
 */
public class ZelvarHotwordBindingTest {
  /** What a variant breaks, and whether only data with speaker verification need it. */
  private static final class Breakage {
    final Class<?> exception;
    final String message;
    final boolean speakerDataOnly;

    Breakage(Class<?> exception, String message, boolean speakerDataOnly) {
      this.exception = exception;
      this.message = message;
      this.speakerDataOnly = speakerDataOnly;
    }
  }

  private static final Map<String, Breakage> VARIANTS = new HashMap<>();

  private static void field(String variant, String message) {
    VARIANTS.put(variant, new Breakage(NoSuchFieldError.class, message, false));
  }

  private static void constructor(String variant, String message, boolean speakerDataOnly) {
    VARIANTS.put(variant, new Breakage(NoSuchMethodError.class, message, speakerDataOnly));
  }

  static {
    field("recognizer_data_without_handle", "ZelvarHotwordData.nativeHotwordData");
    field("recognizer_result_without_bytes_consumed",
        "ZelvarHotwordResult.bytesConsumed with type I");
    field("recognizer_result_with_object_speaker_result",
        "ZelvarHotwordResult.speakerResult with type "
            + "Lcom/zelvar/speech/osvi/ZelvarHotwordRecognizer$ZelvarHotwordResult$SpeakerResult;");
    constructor("recognizer_result_without_constructor", "void constructor for ZelvarHotwordResult",
        false);
    field("recognizer_phrase_result_with_object_phrase",
        "HotwordResult.phrase with type Ljava/lang/String;");
    constructor("recognizer_phrase_result_without_constructor",
        "void constructor for ZelvarHotwordResult.HotwordResult", false);
    field("recognizer_speaker_result_with_int_scores", "SpeakerResult.speakerScores with type [F");
    constructor("recognizer_speaker_result_without_constructor",
        "void constructor for SpeakerResult", true);
    field("recognizer_adapt_result_without_score",
        "AdaptSpeakerModelResult.modelScore with type F");
    constructor("recognizer_adapt_result_without_constructor",
        "void constructor for AdaptSpeakerModelResult", false);
  }

  @Test
  public void creationBindsOrFailsWithTheExactError() {
    String variant = System.getProperty("osvi.variant", "");
    Breakage breakage = VARIANTS.get(variant);
    assertTrue("unknown variant " + variant, variant.isEmpty() || breakage != null);
    try (ZelvarHotwordData plain = HotwordModels.data("basic");
        ZelvarHotwordData speaker = HotwordModels.data("speaker")) {
      for (int attempt = 0; attempt < 2; attempt++) {
        for (ZelvarHotwordData data : new ZelvarHotwordData[] {plain, speaker}) {
          boolean binds = breakage == null || (breakage.speakerDataOnly && data == plain);
          if (binds) {
            new ZelvarHotwordRecognizer(data).close();
            new ZelvarHotwordRecognizer(data, new byte[0][]).close();
          } else {
            raises(breakage.exception, breakage.message, () -> new ZelvarHotwordRecognizer(data));
            raises(breakage.exception, breakage.message,
                () -> new ZelvarHotwordRecognizer(data, new byte[0][]));
          }
        }
      }
    }
  }
}
