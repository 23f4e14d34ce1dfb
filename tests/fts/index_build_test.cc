// Full-text index files end to end: builds through the index store, reloads
// the partitions and compares every posting with a brute-force model of the
// corpus.
#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/index/inverted/index_builder.h"
#include "engine/index/inverted/inverted_index.h"
#include "engine/index/inverted/merger.h"
#include "engine/index/inverted/partition_files.h"
#include "engine/index/scalar/index_store.h"
#include "engine/io/object_path.h"
#include "engine/io/object_store.h"
#include "lib/arrow/builder.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using testing::ErrorText;
using testing::KindOf;

std::shared_ptr<const IndexStore> MemStore(std::string_view dir = "idx") {
  Result<std::shared_ptr<QuarnIndexStore>> store = QuarnIndexStore::New(
      ObjectStore::Memory(), ObjectPath::FromLoose(dir), QuarnCache::NoCache());
  EXPECT_OK(store.status());
  return *store;
}

bool HasFile(const IndexStore& store, std::string_view name) {
  return store.OpenIndexFile(name).ok();
}

arrow::RecordBatchPtr DocBatch(const std::vector<std::optional<std::string>>& docs,
                               uint64_t first_row_id) {
  arrow::StringBuilder texts(arrow::Utf8());
  arrow::NumericBuilder<uint64_t> ids(arrow::UInt64());
  for (size_t i = 0; i < docs.size(); ++i) {
    if (docs[i].has_value()) {
      texts.Append(*docs[i]);
    } else {
      texts.AppendNull();
    }
    ids.Append(first_row_id + i);
  }
  auto batch =
      arrow::RecordBatch::Make(arrow::MakeSchema({arrow::MakeField("doc", arrow::Utf8()),
                                                  arrow::MakeField("_rowid", arrow::UInt64())}),
                               {*texts.Finish(), *ids.Finish()});
  EXPECT_OK(batch.status());
  return *batch;
}

std::unique_ptr<arrow::RecordBatchStream> BatchesStream(
    std::vector<arrow::RecordBatchPtr> batches) {
  arrow::SchemaPtr schema = batches.empty()
                                ? arrow::MakeSchema({arrow::MakeField("doc", arrow::Utf8()),
                                                     arrow::MakeField("_rowid", arrow::UInt64())})
                                : batches[0]->schema();
  return std::make_unique<arrow::MemoryRecordBatchStream>(schema, std::move(batches));
}

// A corpus of short documents over a small vocabulary, with a null and an
// empty document mixed in.
std::vector<std::optional<std::string>> Corpus(size_t n, uint64_t seed) {
  static const std::vector<std::string> words = {"river", "stone", "lamp",  "quiet", "orbit",
                                                 "maple", "cloud", "ember", "delta", "frost"};
  FastRandom rng(seed);
  std::vector<std::optional<std::string>> docs;
  for (size_t i = 0; i < n; ++i) {
    if (i == 3) {
      docs.push_back(std::nullopt);
      continue;
    }
    if (i == 5) {
      docs.push_back("");
      continue;
    }
    std::string text;
    const size_t len = 1 + rng.Uniform(8);
    for (size_t k = 0; k < len; ++k)
      StrAppend(&text, k > 0 ? " " : "", words[rng.Uniform(words.size())]);
    docs.push_back(text);
  }
  return docs;
}

// token -> row id -> positions (frequency = their number).
using Model = std::map<std::string, std::map<uint64_t, std::vector<uint32_t>>>;

void AddToModel(Model* model, const std::vector<std::optional<std::string>>& docs,
                uint64_t first_row_id, const InvertedIndexParams& params) {
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<QuarnTokenizer> tokenizer, BuildTokenizer(params));
  for (size_t i = 0; i < docs.size(); ++i) {
    if (!docs[i].has_value()) continue;
    ASSERT_OK_AND_ASSIGN(std::unique_ptr<TokenStream> stream,
                         tokenizer->DocumentTokenStream(*docs[i]));
    while (stream->Advance()) {
      (*model)[stream->token().text][first_row_id + i].push_back(stream->token().position);
    }
  }
}

// Reads every posting of every partition of the index in `store` back into
// the model's shape.
Model ReadIndex(const std::shared_ptr<const IndexStore>& store, bool with_position,
                uint64_t* num_docs = nullptr) {
  Model got;
  Result<InvertedIndexMetadata> meta = ReadIndexMetadata(*store);
  EXPECT_OK(meta.status());
  if (!meta.ok()) return got;
  const QuarnCache cache = QuarnCache::WithCapacity(1 << 20);
  uint64_t docs = 0;
  for (uint64_t id : meta->partitions) {
    Result<std::shared_ptr<const InvertedPartition>> part = InvertedPartition::Load(
        store, id, RowIdRemap(), cache.WithKeyPrefix(StrCat("part-", id)), meta->token_set_format);
    EXPECT_OK(part.status());
    if (!part.ok()) return got;
    const InvertedPartition& p = **part;
    docs += p.docs.len();
    EXPECT_EQ(p.inverted_list->has_position(), with_position);
    TokenMap::Iterator it = p.tokens.token_map()->Range();
    while (true) {
      Result<std::optional<TokenMapEntry>> entry = it.Next();
      EXPECT_OK(entry.status());
      if (!entry.ok() || !entry->has_value()) break;
      const uint32_t token_id = static_cast<uint32_t>((*entry)->value);
      Result<PostingList> list = p.inverted_list->GetPostingList(token_id, with_position);
      EXPECT_OK(list.status());
      if (!list.ok()) return got;
      Result<std::vector<PostingEntry>> entries = list->Entries();
      EXPECT_OK(entries.status());
      for (const PostingEntry& e : *entries) {
        std::vector<uint32_t>& positions = got[(*entry)->key][p.docs.row_ids.at(e.doc)];
        EXPECT_TRUE(positions.empty()) << "row listed twice for " << (*entry)->key;
        positions = with_position ? e.positions : std::vector<uint32_t>(e.frequency, 0);
      }
    }
  }
  if (num_docs != nullptr) *num_docs = docs;
  return got;
}

// The model with positions replaced by zeros, for indexes without positions.
Model CountsOnly(Model model) {
  for (auto& [token, rows] : model) {
    for (auto& [row, positions] : rows) positions.assign(positions.size(), 0);
  }
  return model;
}

InvertedIndexParams Params(bool with_position) {
  InvertedIndexParams params;
  params.with_position = with_position;
  return params;
}

TEST(InvertedIndexBuildTest, EmptyInputWritesMetadataOnly) {
  std::shared_ptr<const IndexStore> dest = MemStore();
  ASSERT_OK_AND_ASSIGN(auto builder, InvertedIndexBuilder::New(Params(false), nullptr, {},
                                                               TokenSetFormat::kFst, std::nullopt));
  ASSERT_OK(builder->Update(BatchesStream({}), *dest));
  EXPECT_TRUE(builder->new_partitions().empty());
  EXPECT_EQ(builder->params().quarn_tokenizer, std::optional<std::string>("text"));
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<const IndexFileReader> file,
                       dest->OpenIndexFile(kMetadataFileName));
  EXPECT_EQ(file->NumRows(), 0u);
  EXPECT_TRUE(file->schema().fields.empty());
  EXPECT_EQ(file->schema().metadata.at("partitions"), "[]");
  EXPECT_EQ(file->schema().metadata.at("token_set_format"), "fst");
  ASSERT_OK_AND_ASSIGN(InvertedIndexMetadata meta, ReadIndexMetadata(*dest));
  EXPECT_TRUE(meta.partitions.empty());
  EXPECT_EQ(meta.params, builder->params());
  EXPECT_FALSE(HasFile(*dest, "part_0_tokens.quarn"));
}

TEST(InvertedIndexBuildTest, SmallCorpusRoundTripsThroughFiles) {
  struct Case {
    bool with_position;
    TokenSetFormat format;
  };
  for (const Case& c : {Case{false, TokenSetFormat::kFst}, Case{true, TokenSetFormat::kFst},
                        Case{true, TokenSetFormat::kArrow}}) {
    SCOPED_TRACE(StrCat(c.with_position, " ", TokenSetFormatName(c.format)));
    const InvertedIndexParams params = Params(c.with_position);
    std::vector<arrow::RecordBatchPtr> batches;
    Model model;
    uint64_t row = 1000;
    size_t non_null = 0;
    for (uint64_t b = 0; b < 4; ++b) {
      std::vector<std::optional<std::string>> docs = Corpus(40, b + 1);
      for (const auto& d : docs) non_null += d.has_value() ? 1 : 0;
      AddToModel(&model, docs, row, params);
      batches.push_back(DocBatch(docs, row));
      row += docs.size();
    }
    std::shared_ptr<const IndexStore> dest = MemStore();
    ASSERT_OK_AND_ASSIGN(auto builder,
                         InvertedIndexBuilder::New(params, nullptr, {}, c.format, std::nullopt));
    ASSERT_OK(builder->Update(BatchesStream(batches), *dest));
    uint64_t docs = 0;
    Model got = ReadIndex(dest, c.with_position, &docs);
    EXPECT_EQ(got, c.with_position ? model : CountsOnly(model));
    EXPECT_EQ(docs, non_null);

    ASSERT_OK_AND_ASSIGN(
        auto index, InvertedIndex::Load(dest, RowIdRemap(), QuarnCache::WithCapacity(1 << 20)));
    EXPECT_EQ(index->token_set_format(), c.format);
    ASSERT_OK_AND_ASSIGN(json::Value stats, index->Statistics());
    ASSERT_EQ(stats.members().size(), 3u);
    EXPECT_EQ(stats.members()[0].key, "num_docs");
    EXPECT_EQ(json::AsUInt64(stats.members()[0].value), std::optional<uint64_t>(non_null));
    EXPECT_EQ(stats.members()[1].key, "num_tokens");
    EXPECT_EQ(json::AsUInt64(stats.members()[1].value), std::optional<uint64_t>(model.size()));
    EXPECT_EQ(stats.members()[2].key, "params");
  }
}

TEST(InvertedIndexBuildTest, UpdateMergesExistingPartitionsFirst) {
  const InvertedIndexParams params = Params(true);
  Model model;
  std::vector<std::optional<std::string>> old_docs = Corpus(30, 11);
  AddToModel(&model, old_docs, 0, params);
  std::shared_ptr<const IndexStore> old_store = MemStore("old");
  ASSERT_OK_AND_ASSIGN(auto first,
                       InvertedIndexBuilder::New(params, nullptr, {}, TokenSetFormat::kFst, {}));
  ASSERT_OK(first->Update(BatchesStream({DocBatch(old_docs, 0)}), *old_store));
  ASSERT_OK_AND_ASSIGN(InvertedIndexMetadata old_meta, ReadIndexMetadata(*old_store));

  std::vector<std::optional<std::string>> new_docs = Corpus(30, 12);
  AddToModel(&model, new_docs, 500, params);
  std::shared_ptr<const IndexStore> dest = MemStore("new");
  ASSERT_OK_AND_ASSIGN(auto update,
                       InvertedIndexBuilder::New(old_meta.params, old_store, old_meta.partitions,
                                                 TokenSetFormat::kFst, {}));
  ASSERT_OK(update->Update(BatchesStream({DocBatch(new_docs, 500)}), *dest));
  const uint64_t old_max =
      *std::max_element(old_meta.partitions.begin(), old_meta.partitions.end());
  for (uint64_t id : update->new_partitions()) EXPECT_GT(id, old_max);
  ASSERT_OK_AND_ASSIGN(InvertedIndexMetadata meta, ReadIndexMetadata(*dest));
  // Two inputs merge into one output partition above every input id.
  ASSERT_EQ(meta.partitions.size(), 1u);
  EXPECT_GT(meta.partitions[0], update->new_partitions().back());
  EXPECT_EQ(ReadIndex(dest, true), model);
}

TEST(InvertedIndexBuildTest, SkipMergeCopiesAndFragmentMaskWritesPartitionMetadata) {
  InvertedIndexParams params = Params(false);
  params.skip_merge = true;
  const uint64_t mask = uint64_t{7} << 32;
  std::shared_ptr<const IndexStore> dest = MemStore();
  ASSERT_OK_AND_ASSIGN(auto builder,
                       InvertedIndexBuilder::New(params, nullptr, {}, TokenSetFormat::kFst, mask));
  ASSERT_OK(builder->Update(BatchesStream({DocBatch(Corpus(20, 3), 0)}), *dest));
  ASSERT_FALSE(builder->new_partitions().empty());
  EXPECT_FALSE(HasFile(*dest, kMetadataFileName));
  for (uint64_t id : builder->new_partitions()) {
    EXPECT_EQ(id & mask, mask);
    for (std::string_view kind : {kTokensFileName, kInvertFileName, kDocsFileName}) {
      EXPECT_TRUE(HasFile(*dest, PartitionFileName(id, kind))) << id << kind;
    }
    ASSERT_OK_AND_ASSIGN(auto file, dest->OpenIndexFile(PartitionFileName(id, kMetadataFileName)));
    EXPECT_EQ(file->schema().metadata.at("partitions"), StrCat("[", id, "]"));
  }
}

// Yields `batches` and then, when set, one error item.
class FailingStream final : public arrow::RecordBatchStream {
 public:
  FailingStream(std::vector<arrow::RecordBatchPtr> batches, Status error)
      : batches_(std::move(batches)), error_(std::move(error)) {}
  arrow::SchemaPtr schema() const override { return batches_[0]->schema(); }
  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    if (next_ < batches_.size()) return Result<arrow::RecordBatchPtr>(batches_[next_++]);
    if (!error_.ok()) return Result<arrow::RecordBatchPtr>(std::exchange(error_, Status::OK()));
    return std::nullopt;
  }

 private:
  std::vector<arrow::RecordBatchPtr> batches_;
  Status error_;
  size_t next_ = 0;
};

TEST(InvertedIndexBuildTest, FailuresEndTheBuildWithoutHanging) {
  // Batches no worker can read: every worker fails, and the dispatcher, with
  // more batches than the channel holds, must be refused rather than wait.
  arrow::NumericBuilder<int64_t> values(arrow::Int64());
  arrow::NumericBuilder<uint64_t> ids(arrow::UInt64());
  values.Append(1);
  ids.Append(1);
  ASSERT_OK_AND_ASSIGN(
      arrow::RecordBatchPtr bad,
      arrow::RecordBatch::Make(arrow::MakeSchema({arrow::MakeField("doc", arrow::Int64()),
                                                  arrow::MakeField("_rowid", arrow::UInt64())}),
                               {*values.Finish(), *ids.Finish()}));
  ASSERT_OK_AND_ASSIGN(auto builder, InvertedIndexBuilder::New(Params(false), nullptr, {},
                                                               TokenSetFormat::kFst, {}));
  Status st = builder->UpdateIndex(
      std::make_unique<FailingStream>(std::vector<arrow::RecordBatchPtr>(200, bad), Status::OK()));
  EXPECT_EQ(KindOf(st), ErrorKind::kInternal);
  EXPECT_EQ(ErrorText(st), "Expecting Utf8 or LargeUtf8, found Int64");

  // An error item of the input ends the build with that error.
  ASSERT_OK_AND_ASSIGN(
      auto second, InvertedIndexBuilder::New(Params(false), nullptr, {}, TokenSetFormat::kFst, {}));
  Status input_error = Error::IOMessage("disk went away");
  st = second->UpdateIndex(std::make_unique<FailingStream>(
      std::vector<arrow::RecordBatchPtr>{DocBatch(Corpus(5, 1), 0)}, input_error));
  EXPECT_EQ(KindOf(st), ErrorKind::kIO);
  EXPECT_EQ(ErrorText(st), "disk went away");
}

// Writes partitions straight from documents, one per worker batch.
std::vector<uint64_t> WritePartitions(
    const std::shared_ptr<const IndexStore>& store,
    const std::vector<std::vector<std::optional<std::string>>>& parts,
    const std::vector<uint64_t>& first_rows, bool with_position, uint64_t first_id) {
  std::vector<uint64_t> ids;
  auto counter = std::make_shared<std::atomic<uint64_t>>(first_id);
  for (size_t i = 0; i < parts.size(); ++i) {
    auto tokenizer = BuildTokenizer(Params(with_position));
    EXPECT_OK(tokenizer.status());
    IndexWorker worker(store, std::move(*tokenizer), with_position, counter, std::nullopt,
                       TokenSetFormat::kFst);
    EXPECT_OK(worker.ProcessBatch(*DocBatch(parts[i], first_rows[i])));
    Result<std::vector<uint64_t>> written = std::move(worker).Finish();
    EXPECT_OK(written.status());
    ids.insert(ids.end(), written->begin(), written->end());
  }
  return ids;
}

TEST(PartitionMergerTest, PacksInputsByTargetSize) {
  struct Case {
    uint64_t target;
    size_t outputs;
  };
  const std::vector<std::vector<std::optional<std::string>>> parts = {
      Corpus(25, 21), Corpus(25, 22), Corpus(25, 23)};
  const std::vector<uint64_t> rows = {0, 100, 200};
  Model model;
  for (size_t i = 0; i < parts.size(); ++i) AddToModel(&model, parts[i], rows[i], Params(true));
  for (const Case& c : {Case{uint64_t{1} << 40, 1}, Case{0, 3}}) {
    SCOPED_TRACE(c.target);
    std::shared_ptr<const IndexStore> src = MemStore("src");
    std::vector<uint64_t> ids = WritePartitions(src, parts, rows, true, 4);
    ASSERT_EQ(ids.size(), 3u);
    std::shared_ptr<const IndexStore> dest = MemStore("dest");
    std::vector<PartitionSource> inputs;
    for (uint64_t id : ids) inputs.push_back({src, id});
    const uint64_t max_id = *std::max_element(ids.begin(), ids.end());
    PartitionMerger merger(*dest, inputs, c.target, TokenSetFormat::kFst);
    ASSERT_OK_AND_ASSIGN(std::vector<uint64_t> out, merger.Merge());
    ASSERT_EQ(out.size(), c.outputs);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], max_id + 1 + i);
    // The merged partitions hold the same postings, rows in input order.
    ASSERT_OK(WriteMetadataFile(*dest, std::string(kMetadataFileName),
                                IndexMetadataEntries(out, Params(true), TokenSetFormat::kFst)));
    EXPECT_EQ(ReadIndex(dest, true), model);
  }
}

TEST(PartitionMergerTest, FewInputsAreCopiedAndPositionSettingsMustAgree) {
  std::shared_ptr<const IndexStore> src = MemStore("src");
  std::vector<uint64_t> with = WritePartitions(src, {Corpus(10, 1)}, {0}, true, 0);
  std::vector<uint64_t> without = WritePartitions(src, {Corpus(10, 2)}, {50}, false, 10);
  ASSERT_EQ(with.size(), 1u);
  ASSERT_EQ(without.size(), 1u);

  std::shared_ptr<const IndexStore> dest = MemStore("dest");
  {
    PartitionMerger none(*dest, {}, 0, TokenSetFormat::kFst);
    EXPECT_EQ(none.next_id(), 1u);
    ASSERT_OK_AND_ASSIGN(std::vector<uint64_t> out, none.Merge());
    EXPECT_TRUE(out.empty());
  }
  {
    PartitionMerger one(*dest, {{src, with[0]}}, 0, TokenSetFormat::kFst);
    ASSERT_OK_AND_ASSIGN(std::vector<uint64_t> out, one.Merge());
    EXPECT_EQ(out, with);
    for (std::string_view kind : {kTokensFileName, kInvertFileName, kDocsFileName}) {
      EXPECT_TRUE(HasFile(*dest, PartitionFileName(with[0], kind)));
    }
  }
  PartitionMerger mixed(*dest, {{src, with[0]}, {src, without[0]}}, 0, TokenSetFormat::kFst);
  Result<std::vector<uint64_t>> out = mixed.Merge();
  EXPECT_EQ(KindOf(out.status()), ErrorKind::kIndex);
  EXPECT_EQ(ErrorText(out.status()), "partition position settings do not match");
}

TEST(PartitionFilesTest, TokenAndDocFileLoading) {
  std::shared_ptr<const IndexStore> store = MemStore();
  auto write = [&](const std::string& name, arrow::RecordBatchPtr batch) {
    ASSERT_OK_AND_ASSIGN(auto writer, store->NewIndexFile(name, batch->schema()));
    if (batch->num_rows() > 0) {
      ASSERT_OK(writer->WriteRecordBatch(*batch).status());
    }
    ASSERT_OK(writer->Finish());
  };
  auto open = [&](const std::string& name) {
    Result<std::shared_ptr<const IndexFileReader>> r = store->OpenIndexFile(name);
    EXPECT_OK(r.status());
    return *r;
  };
  // An empty token set in both forms.
  TokenSet empty;
  for (TokenSetFormat f : {TokenSetFormat::kFst, TokenSetFormat::kArrow}) {
    ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, empty.ToBatch(f));
    const std::string name = StrCat("empty_", TokenSetFormatName(f));
    write(name, batch);
    ASSERT_OK_AND_ASSIGN(TokenSet loaded, LoadTokenSet(*open(name), f));
    EXPECT_EQ(loaded.len(), 0u);
    EXPECT_EQ(loaded.next_id(), 0u);
    EXPECT_TRUE(loaded.is_map_form());
  }
  // A token file with no rows, and one with bytes that are no token map.
  {
    ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, empty.ToBatch(TokenSetFormat::kFst));
    write("no_rows", batch->Slice(0, 0));
    Result<TokenSet> r = LoadTokenSet(*open("no_rows"), TokenSetFormat::kFst);
    EXPECT_EQ(ErrorText(r.status()), "token set batch is empty");
    arrow::VarBinaryBuilder<int64_t> bytes(arrow::LargeBinary());
    bytes.Append("not a token map");
    ASSERT_OK_AND_ASSIGN(
        arrow::RecordBatchPtr bad,
        arrow::RecordBatch::Make(batch->schema(),
                                 {*bytes.Finish(), batch->column(1), batch->column(2)}));
    write("bad_bytes", bad);
    r = LoadTokenSet(*open("bad_bytes"), TokenSetFormat::kFst);
    EXPECT_EQ(KindOf(r.status()), ErrorKind::kIndex);
    EXPECT_TRUE(ErrorText(r.status()).starts_with("failed to load fst tokens: "))
        << ErrorText(r.status());
  }
  // Document files: the inverse map, sorted only when needed, and remapping.
  DocSet docs;
  docs.Append(7, 4);
  docs.Append(3, 6);
  docs.Append(5, 8);
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr doc_batch, docs.ToBatch());
  write("docs", doc_batch);
  ASSERT_OK_AND_ASSIGN(DocSet plain, LoadDocSet(*open("docs"), RowIdRemap()));
  EXPECT_EQ(plain.row_ids, (std::vector<uint64_t>{7, 3, 5}));
  EXPECT_EQ(plain.inv(), (std::vector<std::pair<uint64_t, uint32_t>>{{3, 1}, {5, 2}, {7, 0}}));
  EXPECT_EQ(plain.total_tokens, 18u);
  ASSERT_OK_AND_ASSIGN(DocSet remapped,
                       LoadDocSet(*open("docs"), [](uint64_t row) -> std::optional<uint64_t> {
                         if (row == 3) return std::nullopt;
                         return row == 7 ? 9 : row;
                       }));
  EXPECT_EQ(remapped.row_ids, (std::vector<uint64_t>{9, 5}));
  EXPECT_EQ(remapped.num_tokens, (std::vector<uint32_t>{4, 8}));
  EXPECT_EQ(remapped.inv(), (std::vector<std::pair<uint64_t, uint32_t>>{{5, 1}, {9, 0}}));
  EXPECT_EQ(remapped.total_tokens, 12u);
  // Row ids in a few ascending runs (as from several fragments), and in as
  // many runs as a shuffle gives: the inverse map is sorted either way.
  std::vector<uint64_t> runs;
  for (uint64_t run = 0; run < 5; ++run) {
    for (uint64_t i = 0; i < 40; ++i) runs.push_back(i * 5 + (4 - run));
  }
  std::vector<uint64_t> shuffled(1000);
  for (uint64_t i = 0; i < shuffled.size(); ++i) shuffled[i] = (i * 7919) % shuffled.size();
  for (const std::vector<uint64_t>* rows : {&runs, &shuffled}) {
    DocSet written;
    std::vector<std::pair<uint64_t, uint32_t>> expected;
    for (uint64_t row : *rows) {
      expected.emplace_back(row, static_cast<uint32_t>(expected.size()));
      written.Append(row, 1);
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, written.ToBatch());
    const std::string name = StrCat("docs_", rows->size());
    write(name, batch);
    ASSERT_OK_AND_ASSIGN(DocSet loaded, LoadDocSet(*open(name), RowIdRemap()));
    EXPECT_EQ(loaded.inv(), expected);
  }
}

TEST(PostingReaderTest, PhraseQueryOnIndexWithoutPositions) {
  std::shared_ptr<const IndexStore> store = MemStore();
  std::vector<uint64_t> ids = WritePartitions(store, {{"river stone river"}}, {0}, false, 0);
  ASSERT_EQ(ids.size(), 1u);
  const QuarnCache cache = QuarnCache::WithCapacity(1 << 20);
  ASSERT_OK_AND_ASSIGN(
      auto part, InvertedPartition::Load(store, ids[0], RowIdRemap(), cache, TokenSetFormat::kFst));
  ASSERT_OK_AND_ASSIGN(std::optional<uint32_t> river, part->tokens.Get("river"));
  ASSERT_TRUE(river.has_value());
  // The second read is served by the cache: one part loaded, one entry.
  CountingMetricsRecorder metrics;
  ASSERT_OK(part->inverted_list->GetPostingList(*river, false, &metrics).status());
  ASSERT_OK_AND_ASSIGN(PostingList list,
                       part->inverted_list->GetPostingList(*river, false, &metrics));
  EXPECT_EQ(metrics.parts_loaded.load(), 1u);
  EXPECT_EQ(cache.entry_count(), 1u);
  ASSERT_OK_AND_ASSIGN(std::vector<PostingEntry> entries, list.Entries());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].frequency, 2u);
  Result<PostingList> phrase = part->inverted_list->GetPostingList(*river, true);
  EXPECT_EQ(KindOf(phrase.status()), ErrorKind::kInvalidInput);
  EXPECT_EQ(ErrorText(phrase.status()),
            "position is not found but required for phrase queries, try recreating the index "
            "with position");
}

TEST(IndexMetadataTest, EntriesAndReading) {
  InvertedIndexParams params;
  params.custom_stop_words = std::vector<std::string>{"a", "the"};
  auto entries = IndexMetadataEntries({0, 3, 7}, params, TokenSetFormat::kFst);
  EXPECT_EQ(entries.at("partitions"), "[0,3,7]");
  EXPECT_EQ(entries.at("token_set_format"), "fst");
  ASSERT_OK_AND_ASSIGN(InvertedIndexMetadata back, ParseIndexMetadata(entries));
  EXPECT_EQ(back.partitions, (std::vector<uint64_t>{0, 3, 7}));
  EXPECT_EQ(back.params, params);

  struct Case {
    std::optional<std::string> format;
    std::optional<TokenSetFormat> want;  // none: an Index error
  };
  const std::vector<Case> cases = {
      {std::nullopt, TokenSetFormat::kArrow},
      {" fst ", TokenSetFormat::kFst},
      {"arrow", TokenSetFormat::kArrow},
      {"  ", TokenSetFormat::kArrow},
      {"FST", std::nullopt},
      {"parquet", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format.value_or("<absent>"));
    FieldMetadata m = {{"partitions", "[ 1 , 2 ]"}, {"params", params.ToJson()}};
    if (c.format.has_value()) m["token_set_format"] = *c.format;
    Result<InvertedIndexMetadata> r = ParseIndexMetadata(m);
    if (c.want.has_value()) {
      ASSERT_OK(r.status());
      EXPECT_EQ(r->token_set_format, *c.want);
      EXPECT_EQ(r->partitions, (std::vector<uint64_t>{1, 2}));
    } else {
      EXPECT_EQ(KindOf(r.status()), ErrorKind::kIndex);
    }
  }
  EXPECT_EQ(ErrorText(ParseIndexMetadata({{"partitions", "[]"}}).status()),
            "params not found in metadata");
  EXPECT_EQ(ErrorText(ParseIndexMetadata({{"params", params.ToJson()}}).status()),
            "partitions not found in metadata");
  EXPECT_EQ(
      KindOf(ParseIndexMetadata({{"params", params.ToJson()}, {"partitions", "[1,"}}).status()),
      ErrorKind::kArrow);
}

}  // namespace
}  // namespace vantri::quarn
