package com.zelvar.speech.osvi;

import static com.zelvar.speech.osvi.EndpointerModels.SAMPLE_RATE;
import static com.zelvar.speech.osvi.testing.Expect.raises;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import org.junit.Test;

/**
 * Creating an endpointer binds the data class's handle and the result class. Run on the real
 * classes, where creation works, and once per broken variant (system property {@code
 * osvi.variant}), where creation fails with the exact error and can be tried again.
 */
public class ZelvarEndpointerBindingTest {
  @Test
  public void creationBindsOrFailsWithTheExactError() {
    String variant = System.getProperty("osvi.variant", "");
    try (ZelvarEndpointerData data =
            new ZelvarEndpointerData(EndpointerModels.energyModel(), SAMPLE_RATE)) {
      for (int attempt = 0; attempt < 2; attempt++) {
        switch (variant) {
          case "":
            new ZelvarEndpointer(data).close();
            break;
          case "endpointer_result_without_timestamp":
            raises(NoSuchFieldError.class, "ZelvarEndpointerResult.eventTimestampMs with type J",
                () -> new ZelvarEndpointer(data));
            break;
          case "endpointer_result_without_constructor":
            expectVmConstructorError(data);
            break;
          case "endpointer_data_without_handle":
            raises(NoSuchFieldError.class, "Unable to get field id for nativeEndpointerData",
                () -> new ZelvarEndpointer(data));
            break;
          default:
            fail("unknown variant " + variant);
        }
      }
    }
  }

  /** The VM's own error from the constructor look-up (its words are the VM's), not one of ours. */
  private static void expectVmConstructorError(ZelvarEndpointerData data) {
    try {
      new ZelvarEndpointer(data).close();
    } catch (NoSuchMethodError e) {
      assertTrue(e.getMessage(), e.getMessage().contains("<init>"));
      assertFalse(e.getMessage(), e.getMessage().startsWith("void constructor for"));
      return;
    }
    fail("expected NoSuchMethodError");
  }
}
