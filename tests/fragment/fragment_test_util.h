// A table written through the real write path (columns "a": int32 not null,
// holding the row's position in the table, and "b": utf8 "r{position}"),
// deletions committed through the real commit path, and an in-memory model of
// which rows are deleted.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/dataset/dataset_builder.h"
#include "engine/dataset/dataset_commit.h"
#include "engine/dataset/fragment.h"
#include "engine/dataset/insert.h"
#include "engine/dataset/transaction.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/base/strings.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::fragment_testing {

inline std::vector<uint64_t> ColumnU64(const arrow::RecordBatch& batch, std::string_view name) {
  std::vector<uint64_t> out;
  arrow::ArrayPtr column = batch.GetColumnByName(name);
  if (column == nullptr) return out;
  arrow::PrimitiveView<uint64_t> view(*column);
  for (int64_t i = 0; i < view.length(); ++i) out.push_back(view.Value(i));
  return out;
}

// The columns of a list of batches, joined.
struct Rows {
  std::vector<std::string> names;
  size_t num_rows = 0;
  std::vector<int32_t> a;
  std::vector<std::string> b;
  std::vector<uint64_t> row_ids;
  std::vector<uint64_t> addresses;

  static Rows Of(const std::vector<arrow::RecordBatchPtr>& batches, const arrow::Schema& schema) {
    Rows rows;
    for (const auto& field : schema.fields()) rows.names.push_back(field->name());
    for (const auto& batch : batches) {
      rows.num_rows += static_cast<size_t>(batch->num_rows());
      if (arrow::ArrayPtr a = batch->GetColumnByName("a")) {
        arrow::PrimitiveView<int32_t> view(*a);
        for (int64_t i = 0; i < view.length(); ++i) rows.a.push_back(view.Value(i));
      }
      if (arrow::ArrayPtr b = batch->GetColumnByName("b")) {
        const int32_t* offsets = b->buffer(1)->data_as<int32_t>() + b->offset();
        const char* data = b->buffer(2)->data_as<char>();
        for (int64_t i = 0; i < b->length(); ++i) {
          rows.b.emplace_back(data + offsets[i], static_cast<size_t>(offsets[i + 1] - offsets[i]));
        }
      }
      for (uint64_t v : ColumnU64(*batch, "_rowid")) rows.row_ids.push_back(v);
      for (uint64_t v : ColumnU64(*batch, "_rowaddr")) rows.addresses.push_back(v);
    }
    return rows;
  }
};

inline arrow::RecordBatchPtr TableBatch(int64_t rows) {
  arrow::NumericBuilder<int32_t> a(arrow::Int32());
  arrow::StringBuilder b(arrow::Utf8());
  for (int64_t r = 0; r < rows; ++r) {
    a.Append(static_cast<int32_t>(r));
    b.Append(StrCat("r", r));
  }
  arrow::FieldVector fields{arrow::MakeField("a", arrow::Int32(), /*nullable=*/false),
                            arrow::MakeField("b", arrow::Utf8(), /*nullable=*/true)};
  return arrow::RecordBatch::MakeUnchecked(arrow::MakeSchema(fields),
                                           {a.Finish().value(), b.Finish().value()}, rows);
}

class TableFixture : public ::testing::Test {
 protected:
  // Writes a new table of `rows` rows, `rows_per_file` per fragment.
  Status Create(int64_t rows, uint64_t rows_per_file, bool stable_row_ids) {
    dir_ = std::make_unique<vantri::testing::TempDir>();
    uri_ = dir_->path() + "/table";
    rows_per_file_ = rows_per_file;
    deleted_.clear();
    WriteParams params;
    params.mode = DatasetWriteMode::kCreate;
    params.max_rows_per_file = rows_per_file;
    params.enable_stable_row_ids = stable_row_ids;
    arrow::RecordBatchPtr batch = TableBatch(rows);
    arrow::MemoryRecordBatchStream data(batch->schema(), {batch});
    ASSIGN_OR_RETURN(Dataset created, InsertBatches(uri_, data, batch->schema(), params));
    dataset_ = std::make_shared<const Dataset>(std::move(created));
    return Status::OK();
  }

  // Deletes rows by fragment id and physical offset through a committed
  // Delete transaction.
  Status DeleteRows(const std::map<uint64_t, std::vector<uint32_t>>& rows) {
    op::Delete remove;
    for (const auto& [id, offsets] : rows) {
      std::optional<FileFragment> fragment = GetFileFragment(dataset_, id);
      if (!fragment) return Error::Internal("no such fragment");
      ASSIGN_OR_RETURN(std::optional<Fragment> updated,
                       fragment->ExtendDeletions(Bitmap::FromValues(offsets)));
      if (updated) {
        remove.updated_fragments.push_back(*updated);
      } else {
        remove.deleted_fragment_ids.push_back(id);
      }
      deleted_[id].insert(offsets.begin(), offsets.end());
    }
    CommitRequest request;
    request.destination = dataset_;
    ASSIGN_OR_RETURN(Dataset next, request.Commit(Transaction::New(dataset_->version_number(),
                                                                   std::move(remove))));
    dataset_ = std::make_shared<const Dataset>(std::move(next));
    return Status::OK();
  }

  bool IsDeleted(uint64_t fragment, uint32_t offset) const {
    auto it = deleted_.find(fragment);
    return it != deleted_.end() && it->second.count(offset) > 0;
  }
  // The physical offsets of live rows start..end of a fragment.
  std::vector<uint32_t> LiveOffsets(uint64_t fragment, uint32_t start, uint32_t end) const {
    std::vector<uint32_t> out;
    uint32_t live = 0;
    for (uint32_t o = 0; o < rows_per_file_ && live < end; ++o) {
      if (IsDeleted(fragment, o)) continue;
      if (live >= start) out.push_back(o);
      ++live;
    }
    return out;
  }
  // Row addresses of every live row, fragments in manifest order.
  std::vector<uint64_t> LiveAddresses() const {
    std::vector<uint64_t> out;
    for (const Fragment& f : dataset_->fragments()) {
      for (uint32_t o = 0; o < *f.physical_rows; ++o) {
        if (!IsDeleted(f.id, o)) out.push_back((f.id << 32) | o);
      }
    }
    return out;
  }
  int32_t ValueAt(uint64_t address) const {
    return static_cast<int32_t>((address >> 32) * rows_per_file_ + (address & 0xFFFFFFFFu));
  }
  std::vector<int32_t> ModelA(const std::vector<uint64_t>& addresses) const {
    std::vector<int32_t> out;
    for (uint64_t address : addresses) out.push_back(ValueAt(address));
    return out;
  }
  std::vector<std::string> ModelB(const std::vector<uint64_t>& addresses) const {
    std::vector<std::string> out;
    for (uint64_t address : addresses) out.push_back(StrCat("r", ValueAt(address)));
    return out;
  }

  void RemoveDataFiles() const { std::filesystem::remove_all(uri_ + "/data"); }
  void RemoveDeletionFiles() const { std::filesystem::remove_all(uri_ + "/_deletions"); }

  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }
  const std::string& uri() const { return uri_; }

 private:
  std::unique_ptr<vantri::testing::TempDir> dir_;
  std::string uri_;
  uint64_t rows_per_file_ = 0;
  std::shared_ptr<const Dataset> dataset_;
  std::map<uint64_t, std::set<uint32_t>> deleted_;
};

}  // namespace vantri::quarn::fragment_testing
