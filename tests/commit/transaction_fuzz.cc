// Drives the transaction reader over arbitrary bytes: a stored transaction
// message converted to the in-memory record must fail cleanly, or convert back
// to a message that reads to the same record again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/dataset/transaction.h"
#include "engine/table/messages.h"

namespace vantri::quarn {
namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void FuzzOne(std::string_view bytes) {
  Result<pb::Transaction> message = pb::DecodeTransaction(bytes);
  if (!message.ok()) return;
  Result<Transaction> record = Transaction::FromProto(std::move(*message));
  if (!record.ok()) return;
  const pb::Transaction once = record->ToProto();
  Result<Transaction> again = Transaction::FromProto(once);
  Check(again.ok());
  Check(again->ToProto() == once);
  static_cast<void>(OperationName(record->operation));
}

}  // namespace
}  // namespace vantri::quarn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vantri::quarn::FuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
