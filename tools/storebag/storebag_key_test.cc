#include "tools/storebag/storebag_key.h"

#include <gmock/gmock.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "formats/cryptography.h"
#include "tools/files/file_io.h"

namespace tarnel {
namespace {

using ::testing::HasSubstr;

Data dataOf(std::string_view text) {
  return {text.begin(), text.end()};
}

class StorebagKeyTest : public ::testing::Test {
 protected:
  StorebagKeyTest() { std::filesystem::create_directories(directory_); }
  ~StorebagKeyTest() override { std::filesystem::remove_all(directory_); }

  // One key for all tests: making one takes long.
  static const StorebagKey& key() {
    static const StorebagKey kKey = *StorebagKey::generate(2048);
    return kKey;
  }

  const std::string directory_ = ::testing::TempDir() + "tarnel_storebag_key_" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(StorebagKeyTest, SignaturesVerifyUnderThePublicKeyAndOverTheseBytesOnly) {
  const Data bytes = dataOf("the very bytes");
  const Result<Data> signature = key().sign(bytes);
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->size(), 256U);
  const auto publicKey = RsaPublicKey::fromDer(key().publicKeyDer());
  ASSERT_TRUE(publicKey);
  EXPECT_TRUE(publicKey->verifyPkcs1Sha1(sha1(bytes), *signature));
  EXPECT_FALSE(publicKey->verifyPkcs1Sha1(sha1(dataOf("the very bytez")), *signature));
}

TEST_F(StorebagKeyTest, SignatureIsTheStandardOneOfPkcs1WithSha1) {
  const Data bytes = dataOf("abc");
  const Data signature = *key().sign(bytes);
  const Data der = key().publicKeyDer();
  const unsigned char* cursor = der.data();
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size()));
  ASSERT_NE(raw, nullptr);
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> publicKey(raw, EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha1(), nullptr, publicKey.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(context.get(), signature.data(), signature.size(), bytes.data(), bytes.size()),
            1);
}

TEST_F(StorebagKeyTest, SavedForItsOwnerAloneAndLoadedAgain) {
  const std::string path = directory_ + "/key.pem";
  ASSERT_FALSE(key().save(path));
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777U, 0600U);
  const Result<StorebagKey> loaded = StorebagKey::load(path);
  ASSERT_TRUE(loaded) << loaded.error().description();
  EXPECT_EQ(loaded->publicKeyDer(), key().publicKeyDer());
}

TEST_F(StorebagKeyTest, ADamagedKeyIsNamedWithItsRemedy) {
  const std::string path = directory_ + "/key.pem";
  std::ofstream(path) << "-----BEGIN PRIVATE KEY-----\nnonsense\n-----END PRIVATE KEY-----\n";
  const Result<StorebagKey> loaded = StorebagKey::load(path);
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().localizedDescription(), HasSubstr(path + ": not an unencrypted private key"));
  EXPECT_THAT(loaded.error().localizedDescription(), HasSubstr("remove the file"));
}

TEST_F(StorebagKeyTest, OnlyRsaKeysOfAUsableSize) {
  EXPECT_FALSE(StorebagKey::generate(1024));
  EXPECT_FALSE(StorebagKey::generate(-1));
  EXPECT_FALSE(StorebagKey::generate(1 << 20));
  EXPECT_FALSE(StorebagKey::fromPem(""));
  EXPECT_FALSE(StorebagKey::fromPem(std::string(1U << 20U, 'x')));
  const Result<StorebagKey> elliptic = StorebagKey::fromPem(
      "-----BEGIN PRIVATE KEY-----\n"
      "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgevZzL1gdAFr88hb2\n"
      "OF/2NxApJCzGCEDdfSp6VQO30hyhRANCAAQRWz+jn65BtOMvdyHKcvjBeBSDZH2r\n"
      "1RTwjmYSi9R/zpBnuQ4EiMnCqfMPWiZqB4QdbAd0E7oH50VpuZ1P087G\n"
      "-----END PRIVATE KEY-----\n");
  ASSERT_FALSE(elliptic);
  EXPECT_THAT(elliptic.error().localizedDescription(), HasSubstr("not an RSA key"));
}

TEST_F(StorebagKeyTest, TheClientBundleHoldsPublicKeyAndVersion) {
  ASSERT_FALSE(writeClientBundle(directory_ + "/bundle", key(), "8.2"));
  const Data der = key().publicKeyDer();
  EXPECT_EQ(*readFile(directory_ + "/bundle/publicKey.der", 4096), std::string(der.begin(), der.end()));
  EXPECT_EQ(*readFile(directory_ + "/bundle/version", 100), "8.2\n");
}

}  // namespace
}  // namespace tarnel
