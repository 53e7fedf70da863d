/*
 * Checks how readClientSettings turns environment entries into ClientSettings. Each test passes
 * NAME=value strings through a platform::Environment, asserts that the Result holds a value, and
 * then compares fields. Between them the tests cover a full set of variables, an environment with
 * none given, and pairs of variables that compete for one field.
 */
#include "vault/settings.h"

#include <gtest/gtest.h>

namespace envhatch::vault {
namespace {

using namespace std::chrono_literals;

TEST(ReadClientSettings, FillsEachFieldFromItsVariable) {
  Result<ClientSettings> settings = readClientSettings(platform::Environment({
      "VAULT_ADDR=http://server:1",
      "VAULT_AGENT_ADDR=http://agent:2",
      "VAULT_MAX_RETRIES=7",
      "VAULT_CACERT=ca.pem",
      "VAULT_CACERT_BYTES=ca bytes",
      "VAULT_CAPATH=ca.d",
      "VAULT_CLIENT_CERT=cert.pem",
      "VAULT_CLIENT_KEY=key.pem",
      "VAULT_RATE_LIMIT=2.5:4",
      "VAULT_CLIENT_TIMEOUT=1m30s",
      "VAULT_SKIP_VERIFY=true",
      "VAULT_SRV_LOOKUP=1",
      "VAULT_TLS_SERVER_NAME=vault.internal",
      "VAULT_HTTP_PROXY=http://http-proxy:3",
      "VAULT_DISABLE_REDIRECTS=T",
      "HTTPS_PROXY=http://tls-proxy:4",
      "HTTP_PROXY=http://plain-proxy:5",
      "NO_PROXY=direct.test",
      "VAULT_TOKEN=t1",
      "VAULT_NAMESPACE=team",
  }));
  // Must stay an ASSERT: it ends the test before the lines below dereference a failed Result. The
  // error text is read only on failure.
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(settings->address, "http://server:1");
  EXPECT_EQ(settings->agentAddress, "http://agent:2");
  EXPECT_EQ(settings->maxRetries, 7u);
  EXPECT_EQ(settings->caFile, "ca.pem");
  EXPECT_EQ(settings->caBytes, "ca bytes");
  EXPECT_EQ(settings->caPath, "ca.d");
  EXPECT_EQ(settings->clientCert, "cert.pem");
  EXPECT_EQ(settings->clientKey, "key.pem");
  ASSERT_TRUE(settings->rateLimit);
  // "2.5:4" splits at the colon into a fractional rate of 2.5 and a whole burst of 4.
  EXPECT_DOUBLE_EQ(settings->rateLimit->rate, 2.5);
  EXPECT_EQ(settings->rateLimit->burst, 4);
  // 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(settings->timeout, 90s);
  // The three flags use different spellings of true on purpose: "true", "1" and "T".
  EXPECT_TRUE(settings->skipVerify);
  EXPECT_TRUE(settings->srvLookup);
  EXPECT_EQ(settings->tlsServerName, "vault.internal");
  EXPECT_EQ(settings->proxyAddress, "http://http-proxy:3");
  EXPECT_TRUE(settings->disableRedirects);
  EXPECT_EQ(settings->httpsProxy, "http://tls-proxy:4");
  EXPECT_EQ(settings->httpProxy, "http://plain-proxy:5");
  EXPECT_EQ(settings->noProxy, "direct.test");
  EXPECT_EQ(settings->token, "t1");
  EXPECT_EQ(settings->nameSpace, "team");

  Result<ClientSettings> unset = readClientSettings(platform::Environment());
  ASSERT_TRUE(unset);
  // Unset numbers stay nullopt, so callers can tell them from an explicit zero.
  EXPECT_EQ(unset->maxRetries, std::nullopt);
  EXPECT_EQ(unset->timeout, std::nullopt);
  EXPECT_FALSE(unset->rateLimit);
  EXPECT_FALSE(unset->skipVerify || unset->srvLookup || unset->disableRedirects);
}

TEST(ReadClientSettings, OfTwoVariablesForOneFieldTheSecondWinsWhenSet) {
  Result<ClientSettings> settings = readClientSettings(platform::Environment(
      {"http_proxy=http://lower:1", "HTTP_PROXY=http://upper:1", "https_proxy=http://lower:2",
       "no_proxy=lower.test", "NO_PROXY=", "VAULT_PROXY_ADDR=http://every:1",
       "VAULT_HTTP_PROXY=http://legacy:1"}));
  ASSERT_TRUE(settings);
  // The upper-case name beats the lower-case one when both are set.
  EXPECT_EQ(settings->httpProxy, "http://upper:1");
  EXPECT_EQ(settings->httpsProxy, "http://lower:2");
  // NO_PROXY is present but empty, which counts as not set, so the lower-case value survives.
  EXPECT_EQ(settings->noProxy, "lower.test");
  // VAULT_PROXY_ADDR wins although it is listed before VAULT_HTTP_PROXY, so the order of entries
  // does not decide.
  EXPECT_EQ(settings->proxyAddress, "http://every:1");
}

}  // namespace
}  // namespace envhatch::vault
