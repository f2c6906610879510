package com.zelvar.speech.osvi.testing;

import static com.zelvar.speech.osvi.testing.Expect.raises;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertSame;
import static org.junit.Assert.assertTrue;

import java.util.HashMap;
import java.util.Map;
import org.junit.Test;

/**
 * Binding the Java classes' fields and constructors through the JNI frame, by the names and
 * signatures the library uses. Run once on the real classes, where everything binds, and once per
 * broken variant (system property {@code osvi.variant}), where exactly the affected binding fails
 * with its exact text.
 */
public class ResultBindingTest {
  private static final String PACKAGE = "com/zelvar/speech/osvi/";
  private static final String HOTWORD_RESULT = PACKAGE + "ZelvarHotwordRecognizer$ZelvarHotwordResult";

  /** A class the library binds: fields in order, and the display name of its constructor. */
  private static final class Binding {
    final String className;
    final String[] fields;
    final String constructorName;

    Binding(String className, String constructorName, String... fieldsAndSignatures) {
      this.className = className;
      this.constructorName = constructorName;
      this.fields = fieldsAndSignatures;
    }

    Object bind() {
      int n = fields.length / 2;
      String[] names = new String[n];
      String[] signatures = new String[n];
      for (int i = 0; i < n; i++) {
        names[i] = fields[2 * i];
        signatures[i] = fields[2 * i + 1];
      }
      return FrameProbe.bindResultClass(
          className, names, signatures, constructorName, "Failed to allocate " + constructorName);
    }
  }

  private static final Map<String, Binding> BINDINGS = new HashMap<>();

  static {
    BINDINGS.put("ZelvarHotwordResult", new Binding(HOTWORD_RESULT, "ZelvarHotwordResult",
        "bytesConsumed", "I",
        "speechDetected", "Z",
        "hotwordDetected", "Z",
        "hotwordResults", "[L" + HOTWORD_RESULT + "$HotwordResult;",
        "speakerResult", "L" + HOTWORD_RESULT + "$SpeakerResult;"));
    BINDINGS.put("HotwordResult", new Binding(HOTWORD_RESULT + "$HotwordResult",
        "ZelvarHotwordResult.HotwordResult",
        "hotwordFired", "Z",
        "hotwordLowConfidence", "Z",
        "hotwordScore", "F",
        "hotwordStartTime", "J",
        "hotwordEndTime", "J",
        "hotwordEndHint", "Z",
        "hotwordPower", "F",
        "backgroundPower", "F",
        "phrase", "Ljava/lang/String;"));
    BINDINGS.put("SpeakerResult", new Binding(HOTWORD_RESULT + "$SpeakerResult", "SpeakerResult",
        "bestSpeaker", "I",
        "speakerDetected", "Z",
        "shouldAdapt", "Z",
        "authenticated", "Z",
        "speakerScores", "[F"));
    BINDINGS.put("AdaptSpeakerModelResult", new Binding(
        PACKAGE + "ZelvarHotwordRecognizer$AdaptSpeakerModelResult", "AdaptSpeakerModelResult",
        "speakerModel", "[B",
        "modelScore", "F"));
    BINDINGS.put("ZelvarEndpointerResult", new Binding(
        PACKAGE + "ZelvarEndpointer$ZelvarEndpointerResult", "ZelvarEndpointerResult",
        "bytesConsumed", "I",
        "eventTimestampMs", "J",
        "endpointerEvent", "I"));
    BINDINGS.put("DecimatingInputStream", new Binding(PACKAGE + "DecimatingInputStream", null,
        "inputBufferWritePos", "I"));
    BINDINGS.put("EchoCancellingInputStream", new Binding(PACKAGE + "EchoCancellingInputStream", null,
        "referenceInputBufferWritePos", "I",
        "mixedInputBufferWritePos", "I",
        "latched", "Z",
        "alignmentIndex", "I"));
  }

  private static final String[] HOTWORD_DATA_TEXTS = {
    PACKAGE + "ZelvarHotwordData", "nativeHotwordData", null,
    "ZelvarHotwordData.nativeHotwordData", "Provided hotwordData appears to have been deleted",
  };
  private static final String[] ENDPOINTER_DATA_TEXTS = {
    PACKAGE + "ZelvarEndpointerData", "nativeEndpointerData",
    "Unable to get class for ZelvarEndpointerData",
    "Unable to get field id for nativeEndpointerData",
    "Provided endpointerData appears to have been deleted",
  };

  /** What a variant breaks: the binding (or data class) and the exact error. */
  private static final class Breakage {
    final String binding;
    final Class<?> exception;
    final String message;

    Breakage(String binding, Class<?> exception, String message) {
      this.binding = binding;
      this.exception = exception;
      this.message = message;
    }
  }

  private static final Map<String, Breakage> VARIANTS = new HashMap<>();

  static {
    Class<?> field = NoSuchFieldError.class;
    Class<?> method = NoSuchMethodError.class;
    VARIANTS.put("hotword_result_without_score",
        new Breakage("HotwordResult", field, "HotwordResult.hotwordScore with type F"));
    VARIANTS.put("hotword_result_without_constructor",
        new Breakage("HotwordResult", method, "void constructor for ZelvarHotwordResult.HotwordResult"));
    VARIANTS.put("hotword_result_without_phrase",
        new Breakage("HotwordResult", field, "HotwordResult.phrase with type Ljava/lang/String;"));
    VARIANTS.put("zelvar_hotword_result_without_constructor",
        new Breakage("ZelvarHotwordResult", method, "void constructor for ZelvarHotwordResult"));
    VARIANTS.put("speaker_result_with_int_scores",
        new Breakage("SpeakerResult", field, "SpeakerResult.speakerScores with type [F"));
    VARIANTS.put("speaker_result_without_constructor",
        new Breakage("SpeakerResult", method, "void constructor for SpeakerResult"));
    VARIANTS.put("adapt_result_without_constructor",
        new Breakage("AdaptSpeakerModelResult", method, "void constructor for AdaptSpeakerModelResult"));
    VARIANTS.put("endpointer_result_without_timestamp",
        new Breakage("ZelvarEndpointerResult", field, "ZelvarEndpointerResult.eventTimestampMs with type J"));
    VARIANTS.put("endpointer_result_without_constructor",
        new Breakage("ZelvarEndpointerResult", method, "void constructor for ZelvarEndpointerResult"));
    VARIANTS.put("decimating_stream_without_write_pos",
        new Breakage("DecimatingInputStream", field, "DecimatingInputStream.inputBufferWritePos with type I"));
    VARIANTS.put("echo_stream_with_int_latched",
        new Breakage("EchoCancellingInputStream", field, "EchoCancellingInputStream.latched with type Z"));
    VARIANTS.put("hotword_data_without_handle",
        new Breakage("hotwordData", field, "ZelvarHotwordData.nativeHotwordData"));
    VARIANTS.put("endpointer_data_without_handle",
        new Breakage("endpointerData", field, "Unable to get field id for nativeEndpointerData"));
  }

  private static Breakage activeBreakage() {
    String variant = System.getProperty("osvi.variant", "");
    if (variant.isEmpty()) {
      return null;
    }
    Breakage breakage = VARIANTS.get(variant);
    assertTrue("unknown variant " + variant, breakage != null);
    return breakage;
  }

  @Test
  public void resultClassesBindOrFailWithTheExactText() throws Exception {
    Breakage breakage = activeBreakage();
    for (Map.Entry<String, Binding> entry : BINDINGS.entrySet()) {
      Binding binding = entry.getValue();
      if (breakage != null && breakage.binding.equals(entry.getKey())) {
        raises(breakage.exception, breakage.message, binding::bind);
        continue;
      }
      Object bound = binding.bind();
      Class<?> expected = Class.forName(binding.className.replace('/', '.'));
      if (binding.constructorName == null) {
        assertSame(entry.getKey(), expected, bound);
      } else {
        assertSame(entry.getKey(), expected, bound.getClass());
      }
    }
  }

  @Test
  public void dataHandlesAreReadOrFailWithTheExactText() {
    Breakage breakage = activeBreakage();
    checkDataHandle("hotwordData", HOTWORD_DATA_TEXTS, breakage);
    checkDataHandle("endpointerData", ENDPOINTER_DATA_TEXTS, breakage);
  }

  private static void checkDataHandle(String name, String[] texts, Breakage breakage) {
    if (breakage != null && breakage.binding.equals(name)) {
      Object data = FrameProbe.allocate(texts[0], null, 0);
      raises(breakage.exception, breakage.message, () -> FrameProbe.readDataHandle(data, texts));
      return;
    }
    Object open = FrameProbe.allocate(texts[0], texts[1], 0x1234_5678_9ABCL);
    assertEquals(0x1234_5678_9ABCL, FrameProbe.readDataHandle(open, texts));
    Object closed = FrameProbe.allocate(texts[0], texts[1], 0);
    raises(NullPointerException.class, texts[4], () -> FrameProbe.readDataHandle(closed, texts));
  }
}
