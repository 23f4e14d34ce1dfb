// Request signing against the published signature version 4 examples, and the
// encodings around it.
#include "engine/io/cloud/sigv4.h"

#include <gtest/gtest.h>

#include "lib/base/strings.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Vector {
  const char* name;
  SigV4Request request;
  const char* key_id;
  const char* secret;
  const char* date;
  const char* region;
  const char* service;
  const char* signature;
};

TEST(SigV4Test, PublishedExamples) {
  const char* kSuiteId = "AKIDEXAMPLE";
  const char* kSuiteSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  const char* kS3Id = "AKIAIOSFODNN7EXAMPLE";
  const char* kS3Secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const std::string s3_host = "examplebucket.s3.amazonaws.com";
  const std::vector<Vector> vectors = {
      {"get-vanilla",
       {"GET",
        "/",
        {},
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
        kEmptyHash},
       kSuiteId,
       kSuiteSecret,
       "20150830T123600Z",
       "us-east-1",
       "service",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       {"GET",
        "/",
        {{"Param2", "value2"}, {"Param1", "value1"}},
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
        kEmptyHash},
       kSuiteId,
       kSuiteSecret,
       "20150830T123600Z",
       "us-east-1",
       "service",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"post-vanilla",
       {"POST",
        "/",
        {},
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
        kEmptyHash},
       kSuiteId,
       kSuiteSecret,
       "20150830T123600Z",
       "us-east-1",
       "service",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"s3-get-object-range",
       {"GET",
        "/test.txt",
        {},
        {{"Host", s3_host},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", kEmptyHash},
         {"x-amz-date", "20130524T000000Z"}},
        kEmptyHash},
       kS3Id,
       kS3Secret,
       "20130524T000000Z",
       "us-east-1",
       "s3",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3-put-object",
       {"PUT",
        "/" + UriEncode("test$file.text", true),
        {},
        {{"Host", s3_host},
         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", Sha256Hex("Welcome to Amazon S3.")}},
        Sha256Hex("Welcome to Amazon S3.")},
       kS3Id,
       kS3Secret,
       "20130524T000000Z",
       "us-east-1",
       "s3",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"s3-get-bucket-lifecycle",
       {"GET",
        "/",
        {{"lifecycle", ""}},
        {{"Host", s3_host},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-content-sha256", kEmptyHash}},
        kEmptyHash},
       kS3Id,
       kS3Secret,
       "20130524T000000Z",
       "us-east-1",
       "s3",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"s3-list-objects",
       {"GET",
        "/",
        {{"max-keys", "2"}, {"prefix", "J"}},
        {{"Host", s3_host},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-content-sha256", kEmptyHash}},
        kEmptyHash},
       kS3Id,
       kS3Secret,
       "20130524T000000Z",
       "us-east-1",
       "s3",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Vector& v : vectors) {
    SigV4Signature sig = SignV4(v.request, {v.key_id, v.secret}, v.date, v.region, v.service);
    EXPECT_EQ(sig.signature, v.signature) << v.name << "\n" << sig.canonical_request;
    EXPECT_EQ(sig.authorization.rfind(StrCat("AWS4-HMAC-SHA256 Credential=", v.key_id, "/",
                                             std::string(v.date).substr(0, 8), "/", v.region, "/",
                                             v.service, "/aws4_request, SignedHeaders="),
                                      0),
              0u)
        << v.name;
  }
}

TEST(SigV4Test, CanonicalFormsAndEncodings) {
  // Header names lower-cased and sorted, values trimmed and inner runs of
  // blanks collapsed; the query sorted by encoded name then value.
  SigV4Request request{"GET",
                       "/a%20b",
                       {{"b", "2"}, {"a", "x y"}, {"a", "1"}},
                       {{"X-Amz-Date", "20150830T123600Z"}, {"Host", "h"}, {"My", "  a   b  "}},
                       kEmptyHash};
  SigV4Signature sig = SignV4(request, {"id", "secret"}, "20150830T123600Z", "r", "s");
  EXPECT_EQ(sig.canonical_request,
            "GET\n/a%20b\na=1&a=x%20y&b=2\nhost:h\nmy:a b\nx-amz-date:20150830T123600Z\n\n"
            "host;my;x-amz-date\n" +
                kEmptyHash);
  EXPECT_EQ(UriEncode("a/b c~-._*", true), "a/b%20c~-._%2A");
  EXPECT_EQ(UriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(AmzDate(1440938160), "20150830T123600Z");
  const std::vector<std::pair<std::string, std::string>> base64 = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& [plain, encoded] : base64) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    ASSERT_OK_AND_ASSIGN(std::string decoded, Base64Decode(encoded));
    EXPECT_EQ(decoded, plain);
  }
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "=Zg="}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
  EXPECT_EQ(HexEncode(Md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Sha256Hex(""), kEmptyHash);
}

}  // namespace
}  // namespace vantri::quarn
