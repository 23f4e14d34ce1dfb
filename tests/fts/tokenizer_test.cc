#include "engine/index/inverted/tokenizer.h"

#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/index/inverted/stop_words.h"
#include "lib/base/strings.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using Tokens = std::vector<std::pair<std::string, uint32_t>>;
using Tweak = std::function<void(InvertedIndexParams&)>;

Result<Tokens> Tokenize(const InvertedIndexParams& params, std::string_view text,
                        bool query = false) {
  ASSIGN_OR_RETURN(std::unique_ptr<QuarnTokenizer> tokenizer, BuildTokenizer(params));
  ASSIGN_OR_RETURN(std::unique_ptr<TokenStream> stream, query
                                                            ? tokenizer->QueryTokenStream(text)
                                                            : tokenizer->DocumentTokenStream(text));
  Tokens out;
  while (stream->Advance()) out.emplace_back(stream->token().text, stream->token().position);
  return out;
}

InvertedIndexParams With(const Tweak& tweak) {
  InvertedIndexParams p;
  if (tweak) tweak(p);
  return p;
}

Tweak Base(std::string name, uint32_t min = 3, uint32_t max = 3, bool prefix = false) {
  return [=](InvertedIndexParams& p) {
    p.base_tokenizer = name;
    p.min_ngram_length = min;
    p.max_ngram_length = max;
    p.prefix_only = prefix;
  };
}

Tweak Lang(Language lang) {
  return [=](InvertedIndexParams& p) {
    p.language = lang;
    p.remove_stop_words = false;
  };
}

Tweak Plain() {
  return [](InvertedIndexParams& p) {
    p.lower_case = false;
    p.stem = false;
    p.remove_stop_words = false;
    p.ascii_folding = false;
    p.max_token_length.reset();
  };
}

TEST(TokenizerTest, Cases) {
  const std::string word39(39, 'x');
  const std::string word40(40, 'x');
  struct Case {
    const char* name;
    Tweak tweak;
    std::string text;
    Tokens want;
  };
  const std::vector<Case> cases = {
      {"defaults", nullptr, "Hello, World!", {{"hello", 0}, {"world", 1}}},
      {"stop word leaves a gap", nullptr, "The running dogs", {{"run", 1}, {"dog", 2}}},
      {"stop words keep positions", nullptr, "the cat sat", {{"cat", 1}, {"sat", 2}}},
      {"long token", nullptr, word39 + " " + word40, {{word39, 0}}},
      {"limit zero drops all", [](auto& p) { p.max_token_length = 0; }, "a b", {}},
      {"no limit", [](auto& p) { p.max_token_length.reset(); }, word40, {{word40, 0}}},
      {"limit measured before lowering", [](auto& p) { p.max_token_length = 3; }, "ÄB", {}},
      {"unicode letters and digits",
       Plain(),
       "naïve x²+ ٣٤ 東京",
       {{"naïve", 0}, {"x²", 1}, {"٣٤", 2}, {"東京", 3}}},
      {"unicode lower case",
       [](auto& p) { p.stem = false; },
       "ÉCOLE ΣΟΦΙΑ",
       {{"ecole", 0}, {"σοφια", 1}}},
      {"fold accents",
       [](auto& p) {
         p.stem = false;
         p.lower_case = false;
       },
       "Crème Brûlée Straße Æsir ﬁne",
       {{"Creme", 0}, {"Brulee", 1}, {"Strasse", 2}, {"AEsir", 3}, {"fine", 4}}},
      {"no folding",
       [](auto& p) {
         p.stem = false;
         p.ascii_folding = false;
       },
       "Crème",
       {{"crème", 0}}},
      {"custom stop words replace the list",
       [](auto& p) { p.custom_stop_words = std::vector<std::string>{"cat"}; },
       "the cat",
       {{"the", 0}}},
      {"custom stop words are not lowered",
       [](auto& p) { p.custom_stop_words = std::vector<std::string>{"Cat"}; },
       "Cat",
       {{"cat", 0}}},
      {"empty custom list drops nothing",
       [](auto& p) { p.custom_stop_words = std::vector<std::string>{}; },
       "the",
       {{"the", 0}}},
      // The stop-word test sees stems: "running" arrives as "run".
      {"stop words meet stems",
       [](auto& p) { p.custom_stop_words = std::vector<std::string>{"running"}; },
       "running",
       {{"run", 0}}},
      {"no stemming", [](auto& p) { p.stem = false; }, "running", {{"running", 0}}},
      {"whitespace",
       Base("whitespace"),
       "a\xc2\xa0"
       "b  c\td",
       {{"a\xc2\xa0"
         "b",
         0},
        {"c", 1},
        {"d", 2}}},
      {"raw", Base("raw"), "Hello  World", {{"hello  world", 0}}},
      {"raw empty", Base("raw"), "", {{"", 0}}},
      {"ngram",
       Base("ngram", 2, 3),
       "abcd",
       {{"ab", 0}, {"abc", 0}, {"bc", 0}, {"bcd", 0}, {"cd", 0}}},
      {"ngram prefix", Base("ngram", 2, 3, true), "abcd", {{"ab", 0}, {"abc", 0}}},
      {"ngram too short", Base("ngram"), "ab", {}},
      {"ngram characters", Base("ngram", 1, 1), "bñ", {{"b", 0}, {"n", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(Tokens got, Tokenize(With(c.tweak), c.text));
    EXPECT_EQ(got, c.want);
  }
}

TEST(TokenizerTest, StemsEveryLanguage) {
  struct Case {
    Language lang;
    const char* word;
    const char* stem;
  };
  const std::vector<Case> cases = {
      {Language::kArabic, "الكتاب", "كتاب"},
      {Language::kDanish, "drengene", "dreng"},
      {Language::kDutch, "lopen", "lop"},
      {Language::kEnglish, "running", "run"},
      {Language::kFinnish, "kirjoissa", "kirj"},
      {Language::kFrench, "continuellement", "continuel"},
      {Language::kGerman, "häuser", "haus"},
      {Language::kGreek, "καλημέρα", "καλημερ"},
      {Language::kHungarian, "házakban", "haz"},
      {Language::kItalian, "abbandonata", "abbandon"},
      {Language::kNorwegian, "bilene", "bil"},
      {Language::kPortuguese, "livros", "livr"},
      {Language::kRomanian, "copiilor", "cop"},
      {Language::kRussian, "книги", "книг"},
      {Language::kSpanish, "corriendo", "corr"},
      {Language::kSwedish, "flickorna", "flick"},
      {Language::kTamil, "படங்கள்", "படங்"},
      {Language::kTurkish, "kitaplar", "kitap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(LanguageName(c.lang));
    InvertedIndexParams p = With(Lang(c.lang));
    p.base_tokenizer = "whitespace";
    ASSERT_OK_AND_ASSIGN(Tokens got, Tokenize(p, c.word));
    EXPECT_EQ(got, (Tokens{{c.stem, 0}}));
  }
}

TEST(TokenizerTest, BuiltinStopWordLists) {
  struct Case {
    Language lang;
    size_t count;
    const char* sample;  // a word that, lowered and stemmed, is still on the list
  };
  const std::vector<Case> cases = {
      {Language::kEnglish, 33, "the"},    {Language::kDanish, 94, "og"},
      {Language::kDutch, 101, "de"},      {Language::kGerman, 231, "und"},
      {Language::kItalian, 279, "di"},    {Language::kNorwegian, 172, "og"},
      {Language::kPortuguese, 203, "de"}, {Language::kSwedish, 114, "och"},
      {Language::kFrench, 155, "le"},     {Language::kFinnish, 229, "ja"},
      {Language::kHungarian, 198, "a"},   {Language::kRussian, 151, "и"},
      {Language::kSpanish, 313, "de"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(LanguageName(c.lang));
    std::unordered_set<std::string_view> words;
    for (std::string_view w : StrSplit(BuiltinStopWordText(c.lang), ' ')) words.insert(w);
    EXPECT_EQ(words.size(), c.count);
    InvertedIndexParams p;
    p.language = c.lang;
    ASSERT_OK_AND_ASSIGN(Tokens got, Tokenize(p, StrCat(c.sample, " zzzq")));
    EXPECT_EQ(got.size(), 1u);
  }
}

TEST(TokenizerTest, BuildErrors) {
  struct Case {
    const char* name;
    Tweak tweak;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown base", Base("Simple"), "unknown base tokenizer Simple"},
      {"dictionary base", Base("jieba/default"), "unknown base tokenizer jieba/default"},
      {"ngram zero", Base("ngram", 0, 3),
       "An invalid argument was passed: 'min_gram must be greater than 0'"},
      {"ngram order", Base("ngram", 3, 2),
       "An invalid argument was passed: 'min_gram must not be greater than max_gram'"},
      {"turkish stop words", [](auto& p) { p.language = Language::kTurkish; },
       "removing stop words for language Turkish is not supported yet"},
      {"unknown kind", [](auto& p) { p.quarn_tokenizer = "xml"; }, "unknown quarn tokenizer xml"},
      {"base reported first",
       [](auto& p) {
         p.base_tokenizer = "nope";
         p.quarn_tokenizer = "xml";
       },
       "unknown base tokenizer nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<QuarnTokenizer>> t = BuildTokenizer(With(c.tweak));
    ASSERT_FALSE(t.ok());
    const Error* e = AsQuarnError(t.status());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind(), ErrorKind::kInvalidInput);
    EXPECT_THAT(t.status().ToString(), ::testing::HasSubstr(c.message));
  }
  // Turkish builds with custom words, and n-gram checks apply to n-grams only.
  InvertedIndexParams turkish;
  turkish.language = Language::kTurkish;
  turkish.custom_stop_words = std::vector<std::string>{"ve"};
  EXPECT_OK(BuildTokenizer(turkish).status());
  InvertedIndexParams simple;
  simple.min_ngram_length = 0;
  EXPECT_OK(BuildTokenizer(simple).status());
}

TEST(TokenizerTest, OffsetsReferToTheGivenText) {
  InvertedIndexParams p;
  ASSERT_OK_AND_ASSIGN(auto tokenizer, BuildTokenizer(p));
  const std::string text = "Éte RUNNING";
  ASSERT_OK_AND_ASSIGN(auto stream, tokenizer->DocumentTokenStream(text));
  ASSERT_TRUE(stream->Advance());
  EXPECT_EQ(stream->token().text, "ete");
  EXPECT_EQ(stream->token().start_offset, 0u);
  EXPECT_EQ(stream->token().end_offset, 4u);
  ASSERT_TRUE(stream->Advance());
  EXPECT_EQ(stream->token().text, "run");
  EXPECT_EQ(stream->token().start_offset, 5u);
  EXPECT_EQ(stream->token().end_offset, 12u);
  EXPECT_EQ(stream->token().position_length, 1u);
  EXPECT_FALSE(stream->Advance());
  // A copy tokenizes alike, independently.
  std::unique_ptr<QuarnTokenizer> copy = tokenizer->CloneBox();
  ASSERT_OK_AND_ASSIGN(auto s2, copy->QueryTokenStream("Dogs"));
  ASSERT_TRUE(s2->Advance());
  EXPECT_EQ(s2->token().text, "dog");
  EXPECT_EQ(copy->document_kind(), DocumentKind::kText);
}

TEST(JsonTokenizerTest, Documents) {
  InvertedIndexParams p;
  p.quarn_tokenizer = "json";
  struct Case {
    const char* name;
    std::string doc;
    Tokens want;
  };
  const std::vector<Case> cases = {
      {"example",
       R"({"a": "Big Red", "b": {"c": 3}})",
       {{"a,str,big", 0}, {"a,str,red", 1}, {"b.c,number,3", 2}}},
      {"root string", R"("Hello")", {{",str,hello", 0}}},
      {"empty containers and stop words", R"({"x": {}, "y": [], "z": "the a"})", {}},
      {"arrays share the path",
       R"({"tags": ["Red", "blue"]})",
       {{"tags,str,red", 0}, {"tags,str,blue", 1}}},
      {"key order", R"({"z": 1, "a": 2})", {{"a,number,2", 0}, {"z,number,1", 1}}},
      {"last duplicate counts", R"({"k": 1, "k": 2})", {{"k,number,2", 0}}},
      {"leaves",
       R"({"n": null, "t": true, "f": 1.50, "e": 1e2})",
       {{"e,number,100.0", 0}, {"f,number,1.5", 1}, {"n,null,null", 2}, {"t,bool,true", 3}}},
      {"keys verbatim", R"({"A.b,c": "x"})", {{"A.b,c,str,x", 0}}},
      {"nested 127", std::string(126, '[') + "1" + std::string(126, ']'), {{",number,1", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vantri::testing::WriteFuzzSeed("json_document_fuzz", c.name, c.doc);
    ASSERT_OK_AND_ASSIGN(Tokens got, Tokenize(p, c.doc));
    EXPECT_EQ(got, c.want);
  }
  for (const std::string& bad :
       {std::string("{"), std::string("[1] x"), std::string(128, '[') + std::string(128, ']')}) {
    SCOPED_TRACE(bad);
    Result<Tokens> got = Tokenize(p, bad);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.status().ToString(), ::testing::HasSubstr("JSON parse error: "));
  }
}

TEST(JsonTokenizerTest, Queries) {
  InvertedIndexParams p;
  p.quarn_tokenizer = "json";
  vantri::testing::WriteFuzzSeed("json_document_fuzz", "query", "a,str,Hello World;b,number,1.50");
  ASSERT_OK_AND_ASSIGN(Tokens got, Tokenize(p, "a,str,Hello World;b,number,1.50", true));
  EXPECT_EQ(got, (Tokens{{"a,str,hello", 0}, {"a,str,world", 1}, {"b,number,1.50", 2}}));
  ASSERT_OK_AND_ASSIGN(Tokens commas, Tokenize(p, "p,bool,true,false", true));
  EXPECT_EQ(commas, (Tokens{{"p,bool,true,false", 0}}));
  struct Case {
    std::string query;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a, str,x", "Invalid triple type:  str"},
      {"", "Invalid triple format: "},
      {"a,str,x;", "Invalid triple format: "},
      {"a,str", "Invalid triple format: a,str"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Result<Tokens> r = Tokenize(p, c.query, true);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.status().ToString(), ::testing::HasSubstr(c.message));
  }
}

TEST(JsonTokenizerTest, ValueStart) {
  EXPECT_EQ(JsonTokenValueStart(DocumentKind::kJson, "a,str,x"), 6u);
  EXPECT_EQ(JsonTokenValueStart(DocumentKind::kJson, ",str,x"), 5u);
  EXPECT_EQ(JsonTokenValueStart(DocumentKind::kText, "a,str,x"), 0u);
}

TEST(NgramTextAnalyzerTest, OneNormalisedToken) {
  struct Case {
    std::string text;
    std::string want;
  };
  for (const Case& c :
       std::vector<Case>{{"Crème Brûlée", "creme brulee"}, {"", ""}, {"ABC def!", "abc def!"}}) {
    std::unique_ptr<TokenStream> s = NgramTextAnalyzer(c.text);
    ASSERT_TRUE(s->Advance());
    EXPECT_EQ(s->token().text, c.want);
    EXPECT_EQ(s->token().start_offset, 0u);
    EXPECT_EQ(s->token().end_offset, c.text.size());
    EXPECT_FALSE(s->Advance());
  }
}

}  // namespace
}  // namespace vantri::quarn
