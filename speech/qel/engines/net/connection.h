// One edge of the layer graph, owned by the sending layer.
#ifndef SPEECH_QEL_ENGINES_NET_CONNECTION_H_
#define SPEECH_QEL_ENGINES_NET_CONNECTION_H_

#include <cstdint>

#include "speech/osvi/data/data_struct.h"
#include "speech/osvi/data/data_struct_reader.h"

namespace qel {

class Connection : public speech_data::DataStruct {
 public:
  Connection() = default;
  Connection(int16_t connection_id, int16_t to_layer) : id(connection_id), to(to_layer) {}
  ~Connection() override;

  bool Read(speech_data::InputStream* stream) override;

  int16_t id = -1;  // the connection id under which the sender's output is delivered
  int16_t to = -1;  // the receiving layer's id

 private:
  static const speech_data::DataField kFields[];
  static const speech_data::RecordTable kTable;
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_CONNECTION_H_
