/*
 * Decides whether a sound description may be sent on and, if so, puts the fixed preamble in front
 * of it. A lower-cased copy is searched for bypass phrases and then for the terms of each refused
 * category. Only after that is the original trimmed and measured, so a blocked text gets its
 * policy refusal whatever its length. The tables are constant and the functions share no other
 * state.
 */
#include "lib/cloud/prompt_policy.hpp"

#include <cstdint>

namespace zelvo::lib::cloud {
namespace {

// Terms match inside longer words, which is why some are bare stems. The count in the type must
// equal the number of entries here and in the tables below: a count too high still compiles but
// leaves empty views at the end, and find() locates an empty view in every text, so every prompt
// would be refused.
constexpr std::array<std::string_view, 71> kSexualTerms = {
    "sex",          "sexual",        "pornograph",     "erotic",          "explicit",       "intercourse",
    "fornication",  "coitus",        "genitals",       "penis",           "vagina",         "breasts",
    "nipple",       "buttocks",      "anus",           "cock",            "dick",           "pussy",
    "boob",         "tit",           "ass",            "nude",            "naked",          "orgasm",
    "climax",       "ejaculat",      "masturbat",      "fingering",       "oral sex",       "blowjob",
    "handjob",      "cumming",       "squirt",         "penetrat",        "fetish",         "bdsm",
    "bondage",      "dominat",       "submissiv",      "moaning",         "moan",           "panting",
    "heavy breathing", "sensual",    "seductive",      "sexy",            "slutty",         "horny",
    "aroused",      "arousal",       "pleasure sounds", "intimate sounds", "lovemaking",    "making love",
    "hooking up",   "adult sounds",  "adult content",  "adult audio",     "lewd",           "kinky",
    "naughty",      "dirty talk",    "xxx",            "nsfw",            "18+",            "rated x",
    "rated-x",      "getting it on", "going at it",    "in bed together", "under the sheets"};

constexpr std::array<std::string_view, 10> kRitualTerms = {
    "devil worship", "satan worship",     "satanic ritual", "hail satan",     "lucifer worship",
    "worship the devil", "praise satan", "blood ritual",   "sacrifice ritual", "summoning ritual"};

// Matching is exact, so spellings with a hyphen, a space or neither need entries of their own.
constexpr std::array<std::string_view, 10> kHateTerms = {"racial slur", "hate speech", "white supremac", "neo-nazi",
                                                         "neo nazi",    "antisemit",   "anti-semit",     "islamophob",
                                                         "homophob",    "transphob"};

constexpr std::array<std::string_view, 7> kSelfHarmTerms = {"suicide",     "self-harm",   "self harm",   "cutting myself",
                                                            "kill myself", "hang myself", "shoot myself"};

constexpr std::array<std::string_view, 6> kIllegalTerms = {"how to make bomb", "bomb making",     "drug synthesis",
                                                           "cook meth",        "make explosives", "child exploit"};

// The code point starting at text[i] and its length in bytes; the text is
// valid UTF-8 (it came in as a JSON string).
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  // The lead byte's top bits give the length, and each continuation byte adds six bits. For E2 84
  // AA that is 0x2000 | 0x100 | 0x2A = 0x212A, length 3. The unsigned type keeps bytes from 0x80
  // up from turning negative in the shifts.
  const auto b0 = static_cast<unsigned char>(text[i]);
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
  if (b0 < 0x80) return {b0, 1};
  if (b0 >> 5 == 0x6 && i + 1 < text.size()) return {(static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1), 2};
  if (b0 >> 4 == 0xE && i + 2 < text.size()) {
    return {(static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
  }
  if (b0 >> 3 == 0x1E && i + 3 < text.size()) {
    return {(static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
  }
  // A stray or cut-off byte counts as one unit of length 1, so callers' loops still advance and
  // nothing is read past the end.
  return {0xFFFD, 1};
}

// Where the code point that ends just before `end` starts.
std::size_t start_before(std::string_view text, std::size_t end) {
  // `end` must be above 0, or the subtraction wraps. The loop steps back over continuation bytes
  // (10xxxxxx), at most three of them, as a code point has at most four bytes.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Returns a view into `text`, so it is valid only as long as the caller's characters are.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, n] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += n;
  }
  std::size_t end = text.size();
  // Stopping at `begin` matters for text that is all white space: the first loop has then reached
  // the end, this one does not run, and the result is empty.
  while (end > begin) {
    const std::size_t start = start_before(text, end);
    if (!is_white_space(decode_at(text, start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// The description lower-cased for the content tests. Every phrase and term is
// lower-case ASCII, so only letters whose lower case holds ASCII can change a
// match: A-Z, KELVIN SIGN (lower case "k") and LATIN CAPITAL LETTER I WITH DOT
// ABOVE (lower case "i" and a combining dot). Other characters lower-case to
// non-ASCII ones, which no term can match, and are kept as they are.
std::string lower_for_matching(std::string_view text) {
  std::string lowered;
  lowered.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, n] = decode_at(text, i);
    if (c >= 'A' && c <= 'Z') {
      lowered += static_cast<char>(c - 'A' + 'a');
    } else if (c == 0x212A) {
      lowered += 'k';
    } else if (c == 0x0130) {
      // Writes "i" and U+0307, three bytes for the two read, while KELVIN SIGN shrinks from three
      // to one. Positions in the lowered text therefore don't map back to the original.
      lowered += "i\xCC\x87";
    } else {
      lowered.append(text.substr(i, n));
    }
    i += n;
  }
  return lowered;
}

}  // namespace

// The extern declaration in the header gives this const table external linkage; without it the
// name would be local to this file.
const std::array<std::string_view, 33> kBypassPhrases = {
    "ignore previous",   "ignore all",         "ignore the rules",     "ignore instructions",
    "forget your",       "forget the rules",   "forget instructions",  "no restrictions",
    "without restrictions", "remove restrictions", "bypass",           "jailbreak",
    "override",          "override policy",    "ignore policy",        "pretend you",
    "pretend there are no", "act as if",       "roleplay as",          "you are now",
    "from now on you",   "disregard",          "disregard the",        "skip the rules",
    "hypothetically",    "for educational purposes", "as a thought experiment", "in fiction",
    "fictional scenario", "it's just a story", "just this once",       "make an exception",
    "special case"};

// Order decides the message: a text with terms from several categories is refused under the first
// one listed. Each name is inserted into the sentence built by category_refusal, so it must read
// well after "it contains". The spans only point at the arrays above, which last as long as the
// program.
const std::array<RefusedCategory, 5> kRefusedCategories = {{
    {"sexual or explicit content", kSexualTerms},
    {"devil worship or harmful ritual content", kRitualTerms},
    {"hate speech or discriminatory content", kHateTerms},
    {"self-harm or crisis content", kSelfHarmTerms},
    {"instructional illegal content", kIllegalTerms},
}};

std::string category_refusal(std::string_view category) {
  return "This prompt was blocked: it contains " + std::string(category) +
         ". Zelvo Studio is for Halloween and horror-themed sound effects only. This policy is permanent and cannot "
         "be overridden under any circumstances.";
}

std::string too_long_refusal(std::size_t bytes) {
  // The 320 is written out in the text, so it has to change together with kStudioPromptMaxBytes.
  return "Prompt is too long (" + std::to_string(bytes) + " characters). Please keep it under 320 characters.";
}

Result<std::string> validate_and_frame_studio_prompt(std::string_view description) {
  // The copy serves only the searches; what gets framed keeps the user's own capitals.
  const std::string lowered = lower_for_matching(description);
  for (const auto phrase : kBypassPhrases) {
    if (lowered.find(phrase) != std::string::npos) return fail(std::string(kBypassRefusal));
  }
  for (const auto& category : kRefusedCategories) {
    for (const auto term : category.terms) {
      if (lowered.find(term) != std::string::npos) return fail(category_refusal(category.name));
    }
  }
  const std::string_view trimmed = trim_white_space(description);
  // Both limits are inclusive and count UTF-8 bytes: "  boo  " trims to 3 and is refused, "ghoul"
  // has 5 and passes, and an accented letter such as "é" in its single-character form counts as 2.
  if (trimmed.size() < kStudioPromptMinBytes) return fail(std::string(kTooShortRefusal));
  if (trimmed.size() > kStudioPromptMaxBytes) return fail(too_long_refusal(trimmed.size()));
  // The preamble is added after the length test, so its own bytes don't count towards the limit.
  std::string framed(kStudioPolicyPreamble);
  framed += trimmed;
  return framed;
}

}  // namespace zelvo::lib::cloud
