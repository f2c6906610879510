// Writes the hotword models of the JNI tests (hotword_jni_test_models.h) as
// "<directory>/<name>.model" files for the Java tests, which run in a JVM
// and so cannot call the C++ model builders themselves, and the endpointer
// models whose networks are stored in the engine's format beside the same
// models with the library's own networks ("endpointer_energy",
// "endpointer_energy_engine", and "endpointer_energy_lstm" whose engine
// network holds an LSTM layer), and the endpointer models of the longest
// steps at kLongStepSampleRate, whose ideal buffer just fits an int of bytes
// ("endpointer_step_fits_an_int") or just does not
// ("endpointer_step_beyond_an_int"):
//   hotword_java_test_models <directory>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "speech/osvi/api/testing/hotword_jni_test_models.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "speech/osvi/endpointer/testing/endpointer_test_model.h"

namespace {

bool WriteFile(const std::string& path, const osvi_testing::Bytes& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::string directory = argv[1];
  if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "cannot make %s\n", directory.c_str());
    return 1;
  }
  for (const osvi_testing::NamedHotwordModel& model : osvi_testing::JniTestHotwordModels()) {
    const std::string path = directory + "/" + model.name + ".model";
    if (!WriteFile(path, osvi_testing::HotwordModel(model.options))) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  osvi_testing::EnergyModelOptions endpointer;
  osvi_testing::EnergyModelOptions engine_endpointer;
  engine_endpointer.network_model_type = 1;
  osvi_testing::EnergyModelOptions lstm_endpointer = engine_endpointer;
  lstm_endpointer.engine_lstm = true;
  if (!WriteFile(directory + "/endpointer_energy.model",
                 osvi_testing::EnergyEndpointerModel(endpointer)) ||
      !WriteFile(directory + "/endpointer_energy_engine.model",
                 osvi_testing::EnergyEndpointerModel(engine_endpointer)) ||
      !WriteFile(directory + "/endpointer_energy_lstm.model",
                 osvi_testing::EnergyEndpointerModel(lstm_endpointer)) ||
      !WriteFile(directory + "/endpointer_step_fits_an_int.model",
                 osvi_testing::EnergyEndpointerModel(osvi_testing::LongStepEnergyOptions(32767))) ||
      !WriteFile(directory + "/endpointer_step_beyond_an_int.model",
                 osvi_testing::EnergyEndpointerModel(osvi_testing::LongStepEnergyOptions(32768)))) {
    std::fprintf(stderr, "cannot write the endpointer models in %s\n", directory.c_str());
    return 1;
  }
  return 0;
}
