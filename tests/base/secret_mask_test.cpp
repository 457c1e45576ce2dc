#include "base/secret_mask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/json_escape.h"

namespace {

using zq_camera_service::MaskSecret;
using zq_camera_service::SecretMask;
using zq_camera_service::json::Escape;

TEST(MaskSecret, ReplacesEveryOccurrenceRawAndEscaped) {
  struct Case {
    std::string text;
    std::string secret;
    std::string masked;
  };
  const Case cases[] = {
      {"Key=abc&Mac=m&TimeStamp=1", "abc", "Key=***&Mac=m&TimeStamp=1"},
      {"abcabc", "abc", "******"},
      {"\"Key\": \"q\\\"uote\"", "q\"uote", "\"Key\": \"***\""},
      {"raw q\"uote and \"q\\\"uote\"", "q\"uote", "raw *** and \"***\""},
      {"nothing here", "abc", "nothing here"},
      {"empty secret masks nothing", "", "empty secret masks nothing"},
      // A mask that contains the secret must not be masked again.
      {"**", "*", "******"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.masked, MaskSecret(c.text, c.secret)) << c.text;
}

TEST(MaskSecret, OverlapsAndSecretsThatLookLikeTheMask) {
  struct Case {
    const char* name;
    std::string text;
    std::string secret;
    std::string masked;
  };
  const Case cases[] = {
      // Overlapping occurrences hide as one stretch: no part of the key shows.
      {"self-overlapping key", "ababab", "abab", "***"},
      {"overlap in the middle of a text", "<aaa>", "aa", "<***>"},
      {"adjacent occurrences stay apart", "k1k1", "k1", "******"},
      {"a near miss is left alone", "abaXbab", "abab", "abaXbab"},
      {"key at both ends", "keymiddlekey", "key", "***middle***"},
      // A key that reads like the mask: replaced once, never looped over.
      {"key equal to the mask", "a***b", "***", "a***b"},
      {"key equal to the mask, overlapping", "******", "***", "***"},
      {"key holding a star", "x*y*", "*y", "x****"},
      {"empty key", "any text ***", "", "any text ***"},
      {"empty text", "", "key", ""},
      {"text shorter than the key", "ke", "key", "ke"},
      // The escaped form of a key with a quote, a backslash and a control
      // character, as it reads inside a JSON text.
      {"escaped form", "{\"Key\":\"a\\\"b\\\\c\\n\"}", "a\"b\\c\n", "{\"Key\":\"***\"}"},
      {"raw and escaped forms side by side", "a\"a\\\"", "a\"", "******"},
      {"raw form inside the escaped one", "\\\"x", "\"x", "***"},
      {"NUL bytes are text like any other", std::string("x\0key\0", 6), "key", std::string("x\0***\0", 6)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.masked, MaskSecret(c.text, c.secret)) << c.name;
}

TEST(SecretMask, SeveralSecretsInOnePass) {
  const SecretMask mask({"new-key", "old-key", ""});
  EXPECT_EQ("signed with *** for ***, then *** again", mask.Apply("signed with old-key for new-key, then old-key again"));
  // Two keys overlapping each other hide as one stretch.
  const SecretMask overlapping({"abc", "cde"});
  EXPECT_EQ("x***y", overlapping.Apply("xabcdey"));
  EXPECT_EQ("plain", SecretMask({}).Apply("plain"));
}

TEST(SecretMask, LimitCutsTheResultButNeverShowsPartOfAKey) {
  const std::string text = "0123456789key-in-the-middle and more text after it";
  const SecretMask mask({"key-in-the-middle"});
  const std::string whole = mask.Apply(text);
  EXPECT_EQ("0123456789*** and more text after it", whole);
  for (size_t limit = 0; limit <= whole.size() + 3; ++limit) {
    EXPECT_EQ(whole.substr(0, limit), mask.Apply(text, limit)) << limit;
  }
  // A cut that falls inside an occurrence shows the mask's start, not the key's.
  EXPECT_EQ("0123456789*", mask.Apply(text, 11));
  EXPECT_EQ("0123", SecretMask({}).Apply(text, 4));
}

// The meaning of masking, spelt out slowly: every occurrence of every form
// of every secret, sorted; occurrences sharing a character join; each
// joined stretch is written as one mask.
std::string MaskSlowly(const std::string& text, const std::vector<std::string>& secrets) {
  std::vector<std::pair<size_t, size_t>> found;  // [start, end)
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (const std::string& form : {secret, Escape(secret)}) {
      for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 1)) {
        found.emplace_back(at, at + form.size());
      }
    }
  }
  std::sort(found.begin(), found.end());
  std::string out;
  size_t written = 0;
  for (size_t i = 0; i < found.size();) {
    size_t start = found[i].first;
    size_t end = found[i].second;
    for (++i; i < found.size() && found[i].first < end; ++i) end = std::max(end, found[i].second);
    out += text.substr(written, start - written) + "***";
    written = end;
  }
  return out + text.substr(written);
}

TEST(SecretMask, AgreesWithMaskingSpeltOutSlowly) {
  // Small alphabets make overlaps, near misses and escaped forms frequent.
  std::mt19937 random(20240611);
  const std::string alphabet = "ab\"\\*";
  auto word = [&](size_t most) {
    std::string text(random() % (most + 1), ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    return text;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string text = word(40);
    const std::vector<std::string> secrets = {word(4), word(3)};
    const std::string expected = MaskSlowly(text, secrets);
    const SecretMask mask({secrets[0], secrets[1]});
    ASSERT_EQ(expected, mask.Apply(text)) << "text [" << text << "] secrets [" << secrets[0] << "] [" << secrets[1] << "]";
    const size_t limit = random() % (expected.size() + 2);
    ASSERT_EQ(expected.substr(0, limit), mask.Apply(text, limit)) << "limit " << limit << " text [" << text << "]";
  }
}

// How long masking megabytes takes is a figure of bench_hostile_replies
// (its masking rows), where a quadratic pass shows against its goal; here
// the same worst-case texts are checked for what they come out as.
TEST(SecretMask, TextOfNothingButTheKeyIsMaskedCharacterByCharacter) {
  // The key "x" in a text of nothing but "x": occurrences that touch without
  // overlapping are masked each on its own, so the result triples.
  const SecretMask mask({"x"});
  for (size_t size : {size_t{1}, size_t{2}, size_t{2 * 1024 * 1024}}) {
    std::string expected;
    expected.reserve(3 * size);
    for (size_t i = 0; i < size; ++i) expected += "***";
    EXPECT_TRUE(mask.Apply(std::string(size, 'x')) == expected) << size << " characters";
    EXPECT_EQ(expected.substr(0, 999), mask.Apply(std::string(size, 'x'), 999)) << size << " characters, cut";
  }
}

TEST(SecretMask, KeyThatNeverCompletesLeavesTheTextAsItIs) {
  // A key of many "x" and a final "y" against a text of "x": every position
  // starts a match that fails only at the key's last character.
  const std::string text(2 * 1024 * 1024, 'x');
  for (size_t length : {size_t{1}, size_t{64 * 1024}}) {
    const SecretMask mask({std::string(length, 'x') + "y"});
    EXPECT_TRUE(mask.Apply(text) == text) << "key of " << length + 1 << " characters";
    // Completed at the very end: the last `length` characters and the "y" go.
    EXPECT_TRUE(mask.Apply(text + "y") == text.substr(0, text.size() - length) + "***")
        << "key of " << length + 1 << " characters completed at the end";
  }
}

TEST(JsonEscape, EscapesWhatJsonNeedsAndNothingElse) {
  EXPECT_EQ("plain-text 12:43/x", Escape("plain-text 12:43/x"));
  EXPECT_EQ("a\\\"b\\\\c\\n\\t\\u0001", Escape("a\"b\\c\n\t\x01"));
  EXPECT_EQ("nul\\u0000inside", Escape(std::string("nul\0inside", 10)));
  EXPECT_EQ("", Escape(""));
}

}  // namespace
