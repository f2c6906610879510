/*
 * Reads one edge of the layer graph by handing a two-field table to ReadFields; an absent id or to
 * is read as -1.
 */
#include "speech/qel/engines/net/connection.h"

namespace qel {

using R = Connection;

const speech_data::DataField Connection::kFields[] = {
    DS_SCALAR(R, 1, id).Default(-1),
    DS_SCALAR(R, 2, to).Default(-1),
};
const speech_data::RecordTable Connection::kTable = DS_TABLE("Connection", Connection::kFields);

Connection::~Connection() = default;

bool Connection::Read(speech_data::InputStream* stream) {
  return speech_data::ReadFields(kTable, this, stream);
}

}  // namespace qel
