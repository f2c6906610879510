package com.zelvar.speech.osvi;

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.Arrays;
import java.util.Base64;

/**
 * Endpointer model files for the tests: a front end of non-overlapping 10 ms frames without noise
 * suppression and a two-layer int8 network whose speech posterior rises with loudness, so that
 * silence scores 0 and a tone 1. One processing step takes one frame (320 bytes at 16 kHz).
 */
final class EndpointerModels {
  static final int SAMPLE_RATE = 16000;
  static final int FRAME_BYTES = 320;

  private EndpointerModels() {}

  /** Writes records in the library's format, entries in the order given. */
  static final class Writer {
    private final ByteArrayOutputStream out = new ByteArrayOutputStream();

    /** The count byte of a record: its header values plus its entries. */
    Writer count(int n) {
      out.write(n);
      return this;
    }

    /** A header value (magic or version): an int16 without an id. */
    Writer header(int value) {
      return le(value, 2);
    }

    /** The id of a field whose value (a record, an absent marker) follows. */
    Writer id(int id) {
      out.write(id);
      return this;
    }

    Writer i8(int id, int v) {
      return id(id).le(v, 1);
    }

    Writer u16(int id, int v) {
      return id(id).le(v, 2);
    }

    Writer i32(int id, int v) {
      return id(id).le(v, 4);
    }

    Writer u32(int id, int v) {
      return id(id).le(v, 4);
    }

    Writer f32(int id, float v) {
      return id(id).le(Float.floatToIntBits(v), 4);
    }

    /** An absent optional record. */
    Writer absent(int id) {
      return id(id).le(0xFF, 1);
    }

    /** Bytes aligned to `align` from the start of the file. */
    Writer blob(int id, byte[] data, int align) {
      id(id);
      while (out.size() % align != 0) {
        out.write(0);
      }
      out.write(data, 0, data.length);
      return this;
    }

    /** 16-aligned int8 values padded to a multiple of 8. */
    Writer paddedInt8(int id, byte[] values) {
      return blob(id, Arrays.copyOf(values, (values.length + 7) / 8 * 8), 16);
    }

    /** 16-aligned little-endian int32 values padded to a multiple of 8. */
    Writer paddedInt32(int id, int[] values) {
      int[] padded = Arrays.copyOf(values, (values.length + 7) / 8 * 8);
      byte[] bytes = new byte[padded.length * 4];
      for (int i = 0; i < padded.length; i++) {
        for (int b = 0; b < 4; b++) {
          bytes[4 * i + b] = (byte) (padded[i] >> (8 * b));
        }
      }
      return blob(id, bytes, 16);
    }

    byte[] bytes() {
      return out.toByteArray();
    }

    private Writer le(int value, int width) {
      for (int b = 0; b < width; b++) {
        out.write((value >> (8 * b)) & 0xFF);
      }
      return this;
    }
  }

  /** The file's records up to (not including) a model id; `extraFields` more will follow. */
  private static Writer energyFile(int extraFields) {
    Writer w = new Writer();
    w.count(4 + extraFields).header(0x2525).header(0);
    // config: threshold, frontend_config, ep_machine_config (all defaults)
    w.id(1).count(3).f32(1, 0.5f);
    w.id(4).count(8)
        .i32(1, 10) // frame_step_ms
        .i32(2, 10) // frame_size_ms
        .f32(3, 0.0f) // window_preemp
        .i32(4, 0) // stacker_left_context
        .i32(5, 0) // stacker_right_context
        .i32(6, 1); // OBSOLETE_stacker_step
    w.id(7).count(4).i32(2, 4).f32(3, 3800.0f).f32(4, 200.0f).i32(5, 64);
    // min_signal_remaining 1.0: no spectral subtraction, a long tone keeps its level
    w.id(8).count(1).f32(2, 1.0f);
    w.id(5).count(0);
    // ep_nn_config: magic 128, two layers
    w.id(2).count(7).header(128).i32(1, 2);
    w.id(2);
    // Layer 0: the sum of the four features, clamped to 127 (ReLU).
    w.count(11)
        .u32(254, 4)
        .i8(7, 1)
        .paddedInt8(1, new byte[] {1, 1, 1, 1})
        .u32(253, 1)
        .i8(8, 4)
        .paddedInt32(2, new int[] {0})
        .i32(3, 1)
        .i32(4, 4)
        .i32(5, 1)
        .i32(6, 4)
        .i8(9, 0);
    // Layer 1: speech = loudness, non-speech = 64; rows of 8 weights.
    byte[] weights = new byte[16];
    weights[0] = 1;
    w.count(11)
        .u32(254, 16)
        .i8(7, 1)
        .paddedInt8(1, weights)
        .u32(253, 2)
        .i8(8, 4)
        .paddedInt32(2, new int[] {0, 64})
        .i32(3, 1)
        .i32(4, 1)
        .i32(5, 2)
        .i32(6, 8)
        .i8(9, 1);
    w.i8(3, 1).i8(4, 4).i32(5, 0).i32(9, 1); // int8 weights, int32 biases, fixed softmax
    return w;
  }

  /** The energy model without a model id. */
  static byte[] energyModel() {
    return energyFile(0).bytes();
  }

  /** The energy model with an id of exactly these bytes (no checksum). */
  static byte[] energyModelWithBareId(byte[] id) {
    Writer w = energyFile(2);
    w.u16(254, id.length).blob(255, id, 16);
    return w.bytes();
  }

  /** The energy model with an id of `text` followed by the model checksum. */
  static byte[] energyModelWithId(String text) {
    byte[] textBytes = text.getBytes(StandardCharsets.UTF_8);
    byte[] placeholder = Arrays.copyOf(textBytes, textBytes.length + 23);
    byte[] file = energyModelWithBareId(placeholder);
    byte[] checksum = checksum(file);
    System.arraycopy(checksum, 0, file, file.length - 23, 23);
    return file;
  }

  /** The 22 URL-safe base64 characters of the MD5 of all but the last 23 bytes, and a zero. */
  static byte[] checksum(byte[] file) {
    try {
      MessageDigest md5 = MessageDigest.getInstance("MD5");
      md5.update(file, 0, file.length - 23);
      byte[] text = Base64.getUrlEncoder().withoutPadding().encode(md5.digest());
      return Arrays.copyOf(text, 23);
    } catch (NoSuchAlgorithmException e) {
      throw new AssertionError(e);
    }
  }

  /** `frames` 10 ms frames of 16-bit little-endian silence. */
  static byte[] silence(int frames) {
    return new byte[frames * FRAME_BYTES];
  }

  /** `frames` 10 ms frames of a 1 kHz tone. */
  static byte[] tone(int frames) {
    short[] period = {0, 3827, 7071, 9239, 10000, 9239, 7071, 3827,
                      0, -3827, -7071, -9239, -10000, -9239, -7071, -3827};
    byte[] bytes = new byte[frames * FRAME_BYTES];
    for (int i = 0; i < bytes.length / 2; i++) {
      int sample = period[i % 16] * 8000 / 10000;
      bytes[2 * i] = (byte) sample;
      bytes[2 * i + 1] = (byte) (sample >> 8);
    }
    return bytes;
  }
}
