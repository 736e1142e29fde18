/*
 * Checks dictionary search against a real store: each test adds its own entries, runs queries and
 * compares the answers with expected lists, so order and absence are checked as well as presence.
 * The fixture turns short descriptions into wire entries and stores them, then asks for pages or
 * just their headwords. How an entry matched counts before its frequency rank, and many ranks are
 * chosen to pull against the expected order. A search can also write to the store, so the later
 * tests read back the first-lookup stamp and the spooled usage events, dated by a clock that moves
 * only when a test advances it.
 */
#include "kavren/dict/search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "kavren/dict/store.hpp"
#include "kavren/onboarding.hpp"
#include "kavren_testing/store_fixture.hpp"
#include "support/clock.hpp"

namespace kavren::dict {
namespace {

using testing::must;
namespace wire = zintral::api::types;
using Headwords = std::vector<std::string>;

// Tests fill this with designated initializers, which C++ requires in declaration order, so moving
// a field breaks the calls that name it. An entry is Japanese unless lang says otherwise, and a
// missing rank means unranked.
struct Fixture {
  std::string lang = "jpn";
  std::string headword;
  std::optional<int32_t> rank;
  std::vector<std::string> readings;
  std::vector<std::string> spellings;
  // Inflected text and its reading.
  std::vector<std::pair<std::string, std::string>> inflections;
};

class DictSearch : public ::testing::Test {
 protected:
  void add(const Fixture& f) {
    // The counter goes into the last two bytes of the id, high byte first, so ids compare in the
    // order the entries were added: the third entry of a test ends in 0003. The homograph checks
    // rely on this. Bytes 6 and 8 carry the version and variant bits of a version 4 UUID.
    ++next_;
    wire::ModifiedDictionaryEntry e;
    std::array<uint8_t, 16> bytes{};
    bytes[6] = 0x40;
    bytes[8] = 0x80;
    bytes[14] = static_cast<uint8_t>(next_ >> 8);
    bytes[15] = static_cast<uint8_t>(next_);
    e.id = support::Uuid::from_bytes(bytes);
    // Only "eng" gives an English entry; another value, even a mistyped one, ends up Japanese.
    e.lang = f.lang == "eng" ? wire::ModifiedDictionaryEntryLang::Eng : wire::ModifiedDictionaryEntryLang::Jpn;
    e.headword = f.headword;
    e.frequency_rank = f.rank;
    e.updated_at = support::Instant::from_unix(1'700'000'000);
    for (const auto& r : f.readings) {
      wire::DictionaryPronunciation p;
      p.id = e.id;
      p.reading = r;
      e.pronunciations.push_back(p);
    }
    for (const auto& s : f.spellings) {
      wire::DictionarySpelling sp;
      sp.text = s;
      e.spellings.push_back(sp);
    }
    for (const auto& [text, reading] : f.inflections) {
      wire::DictionaryInflection i;
      i.id = e.id;
      // Form and part of speech are the same for every inflection here, since these tests search
      // only by its text and reading.
      i.form = "過去形";
      i.pos = "動詞";
      i.text = text;
      wire::DictionaryInflectionPronunciation p;
      p.id = e.id;
      p.reading = reading;
      i.pronunciations.push_back(p);
      e.inflections.push_back(i);
    }
    auto conn = must(pool.get());
    must(create_entry_from_cendra_entry(*conn, std::move(e)));
  }

  // A page or size left out is passed on as nullopt, so the defaults of the search itself are
  // under test. must() expects success; tests of refused input call read_entries instead to see
  // the error.
  EntryPage search(std::string_view lang, std::string_view query, std::optional<int32_t> page = std::nullopt,
                   std::optional<int32_t> size = std::nullopt) {
    return must(paginate_entries(pool, lang, query, page, size, clock));
  }
  // Sees the first page only, at the default size of 20, so a longer result is cut without notice.
  Headwords headwords(std::string_view lang, std::string_view query) {
    Headwords out;
    for (const auto& e : search(lang, query).entries) out.push_back(e.headword);
    return out;
  }
  std::vector<std::string> events() {
    auto conn = must(pool.get());
    // Ordering by id keeps the events in the order they were spooled, and each row becomes one
    // string, the name, a space and the JSON properties.
    return must(conn->query_all<std::string>("SELECT name || ' ' || props FROM event_spool ORDER BY id"));
  }

  // Members are destroyed in reverse order, so the pool is gone before the directory that holds
  // its database files.
  testing::TempDir dir;
  OpenedStore pool = testing::open_store(dir, 2);
  // This instant is 2025-06-15T15:06:40 UTC, the value the first-lookup test expects to find
  // stored.
  support::ManualClock clock{support::Instant::from_unix(1'750'000'000)};
  int next_ = 0;
};

TEST_F(DictSearch, ExactHeadwordOutranksPrefixAndEachEntryAppearsOnce) {
  // The ranks work against the exact match: "Cat" at 900 must still come before "catalog" at 1,
  // while the two prefix matches follow each other by rank, 1 and then 2.
  add({.lang = "eng", .headword = "catalog", .rank = 1});
  add({.lang = "eng", .headword = "Cat", .rank = 900});
  add({.lang = "eng", .headword = "cats", .rank = 2});
  // Non-ASCII letters lowered on both sides: an exact École is not a prefix match.
  add({.lang = "eng", .headword = "Écoles", .rank = 1});
  add({.lang = "eng", .headword = "École", .rank = 50});
  // Found by its headword prefix, its spelling and its reading: listed once.
  add({.headword = "ねこ", .rank = 3, .readings = {"ねこ"}, .spellings = {"ねこ"}});
  add({.headword = "ねこじゃらし", .rank = 1, .readings = {"ねこじゃらし"}});

  EXPECT_EQ(headwords("eng", "CAT"), (Headwords{"Cat", "catalog", "cats"}));
  EXPECT_EQ(headwords("eng", "école"), (Headwords{"École", "Écoles"}));
  EXPECT_EQ(headwords("eng", "ÉCOLE"), (Headwords{"École", "Écoles"}));
  EXPECT_EQ(headwords("jpn", "ねこ"), (Headwords{"ねこ", "ねこじゃらし"}));
}

TEST_F(DictSearch, PagesOfTwentyAndNextPage) {
  // The rank equals the number in the headword, so page00 to page20 have one possible order, and
  // the 21st entry is the only one left for page 2.
  for (int i = 0; i < 21; ++i) add({.lang = "eng", .headword = fmt::format("page{:02}", i), .rank = i});
  auto first = search("eng", "page");
  EXPECT_EQ(first.entries.size(), 20u);
  EXPECT_EQ(first.next_page, 2);
  EXPECT_EQ(first.entries.front().headword, "page00");
  auto second = search("eng", "page", 2);
  ASSERT_EQ(second.entries.size(), 1u);
  EXPECT_EQ(second.entries.front().headword, "page20");
  EXPECT_EQ(second.next_page, std::nullopt);
  EXPECT_TRUE(second.suggestions.empty());

  // The prefix fits page00 to page09. A full page with nothing behind it must not announce a next
  // page, so fullness alone cannot decide next_page.
  auto small = search("eng", "page0", 1, 10);  // exactly ten matches
  EXPECT_EQ(small.entries.size(), 10u);
  EXPECT_EQ(small.next_page, std::nullopt);
  // A page past the end is empty without being an error, and it offers no suggestions, because the
  // query did match on page 1.
  EXPECT_TRUE(search("eng", "page", 3).entries.empty());
  EXPECT_TRUE(search("eng", "page", 3).suggestions.empty());
}

TEST_F(DictSearch, KanaRomajiAndLengthlessArms) {
  add({.headword = "猫", .rank = 10, .readings = {"ねこ"}});
  add({.headword = "東京", .rank = 1, .readings = {"とうきょう"}});
  add({.headword = "ときょ", .rank = 500, .readings = {"ときょ"}});
  add({.headword = "Tokyo-to", .rank = 1, .readings = {"とうきょうと"}});
  add({.headword = "食べる",
       .rank = 20,
       .readings = {"たべる"},
       .inflections = {{"食べた", "たべた"}, {"食べました", "たべました"}}});
  add({.headword = "新聞", .rank = 5, .readings = {"しんぶん"}});

  // Katakana finds the hiragana reading; hiragana and romaji find it too.
  EXPECT_EQ(headwords("jpn", "ネコ"), Headwords{"猫"});
  EXPECT_EQ(headwords("jpn", "ねこ"), Headwords{"猫"});
  EXPECT_EQ(headwords("jpn", "neko"), Headwords{"猫"});
  // "Tokyo" matches ときょ's romaji exactly (arm 2) and 東京 only once vowel
  // length is dropped (arm 4), which still beats the headword prefix (arm 6)
  // whatever the ranks.
  EXPECT_EQ(headwords("jpn", "Tokyo"), (Headwords{"ときょ", "東京", "Tokyo-to"}));
  // The order turns round: 東京 now matches with its long vowels written out, and ときょ only once
  // length is dropped from the query. Tokyo-to is absent, although its reading とうきょうと begins the
  // same way, so a reading has to match as a whole.
  EXPECT_EQ(headwords("jpn", "toukyou"), (Headwords{"東京", "ときょ"}));
  // Inflected text, inflected reading, and Kunrei romaji of that reading.
  EXPECT_EQ(headwords("jpn", "食べた"), Headwords{"食べる"});
  EXPECT_EQ(headwords("jpn", "たべました"), Headwords{"食べる"});
  EXPECT_EQ(headwords("jpn", "tabemasita"), Headwords{"食べる"});
  EXPECT_EQ(headwords("jpn", "shimbun"), Headwords{"新聞"});
  EXPECT_EQ(headwords("jpn", "sinbun"), Headwords{"新聞"});
}

// A one-letter query matches by every arm at once; whatever the page size,
// its pages read as one ranked list with each entry once, and entries equal
// in every key (homographs) keep the order they were added in.
TEST_F(DictSearch, OneLetterQueryPagesReadAsOneList) {
  // Both headwords equal the query once case is ignored, so rank decides and "A" comes before "a".
  add({.lang = "eng", .headword = "a", .rank = 5});
  add({.lang = "eng", .headword = "A", .rank = 1});
  add({.lang = "eng", .headword = "apple", .rank = 1});
  add({.lang = "eng", .headword = "an apple", .rank = 2});
  add({.headword = "亜", .rank = 30, .readings = {"あ"}});
  add({.headword = "ああ", .rank = 10, .readings = {"ああ"}});
  add({.headword = "有る", .rank = 3, .readings = {"ある"}, .inflections = {{"a", "あ"}}});
  add({.headword = "Aライン", .rank = 4});
  // The worst rank among the ranked entries, yet it leads the Japanese list, because its spelling
  // equals the query exactly.
  add({.headword = "エー", .rank = 50, .readings = {"エー"}, .spellings = {"A"}});
  add({.headword = "アップ", .spellings = {"app"}});
  add({.headword = "亜", .rank = 30, .readings = {"あ", "あー"}});
  // Same headword, spelling and missing rank as the earlier アップ, which leaves the order of adding
  // as the only thing to tell them apart.
  add({.headword = "アップ", .spellings = {"app"}});

  struct Case {
    std::string lang;
    Headwords ranked;
  };
  const Case cases[] = {
      {"jpn", {"エー", "有る", "亜", "亜", "ああ", "Aライン", "アップ", "アップ"}},
      {"eng-jpn",
       {"A", "a", "エー", "有る", "亜", "亜", "ああ", "apple", "an apple", "Aライン", "アップ", "アップ"}},
  };
  for (const auto& c : cases) {
    // All matches, at most twelve, fit on one page of MAX_PAGE_SIZE. This list is the reference
    // that the smaller pages must add up to.
    auto whole = search(c.lang, "a", 1, MAX_PAGE_SIZE);
    Headwords headwords;
    std::vector<std::string> ids;
    for (const auto& e : whole.entries) {
      headwords.push_back(e.headword);
      ids.push_back(e.id);
    }
    SCOPED_TRACE(c.lang);
    EXPECT_EQ(headwords, c.ranked);
    // Homographs: the one added first comes first.
    for (size_t i = 1; i < ids.size(); ++i) {
      // Looking at neighbours is enough, as equal headwords stand side by side in both expected
      // lists. The ids are strings of one fixed width, so comparing them as text follows the
      // counter.
      if (headwords[i] == headwords[i - 1]) {
        EXPECT_LT(ids[i - 1], ids[i]) << headwords[i];
      }
    }
    // Twelve matches at size 5 come as 5, 5 and 2, while at size 3 the fourth page is full and
    // must still be the last. An entry repeated or lost at a page border would make the joined ids
    // differ.
    for (int32_t size : {1, 2, 3, 5}) {
      SCOPED_TRACE(size);
      std::vector<std::string> paged;
      std::optional<int32_t> page = 1;
      // Follows next_page until it is empty, so the end of the list is taken from the search and
      // not from a count known here.
      while (page) {
        auto got = search(c.lang, "a", *page, size);
        for (const auto& e : got.entries) paged.push_back(e.id);
        EXPECT_TRUE(got.suggestions.empty());
        page = got.next_page;
      }
      EXPECT_EQ(paged, ids);
    }
  }
}

// Matches in another language never take the places of a page: more
// English headwords start with "kai" than a page holds.
TEST_F(DictSearch, OtherLanguagesLeaveThePageItsEntries) {
  // Thirty entries exceed the default page of 20, and all rank better than the Japanese ones. If
  // language were filtered after the page was cut, they could push both Japanese entries out.
  for (int i = 0; i < 30; ++i) add({.lang = "eng", .headword = fmt::format("kai{:02}", i), .rank = i});
  add({.headword = "Kaizen", .rank = 1000});
  add({.headword = "回", .rank = 2000, .readings = {"かい"}});
  // 回 wins with the worse rank, 2000 against 1000, since its reading かい gives "kai" exactly and
  // "Kaizen" only begins with it.
  EXPECT_EQ(headwords("jpn", "kai"), (Headwords{"回", "Kaizen"}));
  EXPECT_EQ(search("jpn", "kai", 1, 1).next_page, 2);
  auto second = search("jpn", "kai", 2, 1);
  ASSERT_EQ(second.entries.size(), 1u);
  EXPECT_EQ(second.entries.front().headword, "Kaizen");
  // Nothing in the language: no entries, and the suggestions as before.
  EXPECT_TRUE(search("jpn", "kai0").entries.empty());
  // Matches kai20 to kai29: the English entries are still there for an English search.
  EXPECT_EQ(search("eng", "kai2").entries.size(), 10u);
}

TEST_F(DictSearch, QueriesAsUsersTypeThem) {
  add({.headword = "猫", .rank = 10, .readings = {"ねこ"}});
  add({.headword = "ねこじゃらし", .rank = 20, .readings = {"ねこじゃらし"}});
  add({.headword = "０型", .rank = 30, .readings = {"ゼロがた"}});
  struct Case {
    std::string query;
    std::string same_as;
  };
  // Each query differs from its partner only in surrounding white space, including the ideographic
  // space, or in character width: full-width Latin letters and half-width katakana.
  const Case cases[] = {
      {" neko", "neko"},   {"\tneko", "neko"}, {"neko \n", "neko"}, {"ｎｅｋｏ", "neko"},
      {"ＮＥＫＯ", "neko"}, {"　ねこ", "ねこ"}, {"ﾈｺ", "ネコ"},       {" ﾈｺ ", "ネコ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = search("jpn", c.query);
    // The whole page is compared, not just the headwords. Two empty pages would be equal as well,
    // which is why the next check asks for entries.
    EXPECT_EQ(page, search("jpn", c.same_as));
    EXPECT_FALSE(page.entries.empty());
  }
  // The stored texts keep their widths: a headword written full width is
  // still found as typed.
  EXPECT_EQ(headwords("jpn", "０型"), Headwords{"０型"});
  EXPECT_EQ(headwords("jpn", " ０型"), Headwords{"０型"});
  // Suggestions see the folded query too.
  EXPECT_EQ(search("jpn", "ｎｅｋｏｚｙａｒａｓｙ").suggestions, search("jpn", "nekozyarasy").suggestions);
  // Keeps the comparison above from passing on two empty lists.
  EXPECT_FALSE(search("jpn", " nekozyarasy").suggestions.empty());
}

TEST_F(DictSearch, KunreiQueriesFindTheCanonicalReadings) {
  add({.headword = "ブロックチェーン", .rank = 1, .readings = {"ブロックチェーン"}});
  add({.headword = "スタッフ", .rank = 2, .readings = {"スタッフ"}});
  add({.headword = "インターカレッジ", .rank = 3, .readings = {"インターカレッジ"}});
  add({.headword = "ツーディー", .rank = 4, .readings = {"ツーディー"}});
  add({.headword = "コーヒー・カップ", .rank = 5, .readings = {"コーヒー・カップ"}});
  add({.headword = "シェーク", .rank = 6, .readings = {"シェーク"}});
  add({.headword = "アーーー", .rank = 7, .readings = {"アーーー"}});
  add({.headword = "インスティテューション", .rank = 8, .readings = {"インスティテューション"}});
  add({.headword = "ショッピッング", .rank = 9, .readings = {"ショッピッング"}});
  struct Case {
    std::string query;
    std::string headword;
  };
  // Several words appear twice, with the long vowel doubled ("tuudii") and with one hyphen for
  // each ー ("tu-di-"). Others cover a doubled consonant for ッ ("sutahhu", "intaakarezzi"),
  // including ッ before ン ("syoppinngu"), and a space typed where the reading has ・.
  const Case cases[] = {
      {"burokkutyeen", "ブロックチェーン"}, {"burokkutye-n", "ブロックチェーン"},
      {"sutahhu", "スタッフ"},              {"intaakarezzi", "インターカレッジ"},
      {"tuudii", "ツーディー"},             {"tu-di-", "ツーディー"},
      {"koohii kappu", "コーヒー・カップ"}, {"ko-hi- kappu", "コーヒー・カップ"},
      {"syeeku", "シェーク"},               {"a---", "アーーー"},
      {"insutityu-syon", "インスティテューション"}, {"syoppinngu", "ショッピッング"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // All nine words are stored during each query, so the single-element list also says that no
    // other word was matched by accident.
    EXPECT_EQ(headwords("jpn", c.query), Headwords{c.headword});
  }
}

TEST_F(DictSearch, QuotesAndApostrophesAreLiteral) {
  add({.lang = "eng", .headword = "say \"hi\"", .rank = 1});
  add({.lang = "eng", .headword = "it's", .rank = 1});
  add({.lang = "eng", .headword = "its", .rank = 2});
  add({.lang = "eng", .headword = "OR", .rank = 3});
  EXPECT_EQ(headwords("eng", "say \"hi\""), Headwords{"say \"hi\""});
  EXPECT_EQ(headwords("eng", "it's"), Headwords{"it's"});
  // A lone quote holds no word to look for. The result must be an empty list and not a query
  // error, since an error would not get through must().
  EXPECT_EQ(headwords("eng", "\""), Headwords{});
  EXPECT_EQ(headwords("eng", "'"), Headwords{});
  // An operator typed inside quotes is one more word of the phrase.
  EXPECT_EQ(headwords("eng", "\" OR \""), Headwords{"OR"});
  // Read as an operator, OR would find both "its" and the "say" entry. Taken literally, no
  // headword holds this run of words.
  EXPECT_EQ(headwords("eng", "its\" OR \"say"), Headwords{});
  EXPECT_EQ(headwords("eng", "it' OR 'x"), Headwords{});
  EXPECT_EQ(headwords("eng", ""), Headwords{});
  // FTS5 would end the query at a NUL and fail on the open phrase.
  EXPECT_EQ(headwords("eng", std::string("it's") + '\0'), Headwords{"it's"});
  // The constructor with a count gives a string of length one; building it from the literal "\0"
  // would stop at the NUL and only repeat the empty query.
  EXPECT_EQ(headwords("eng", std::string(1, '\0')), Headwords{});
}

TEST_F(DictSearch, LanguageSelection) {
  add({.lang = "eng", .headword = "sushi", .rank = 2});
  add({.headword = "寿司", .rank = 1, .readings = {"すし"}});
  EXPECT_EQ(headwords("jpn", "sushi"), Headwords{"寿司"});
  EXPECT_EQ(headwords("eng", "sushi"), Headwords{"sushi"});
  // The exact English headword goes before the match by reading, although 寿司 has the better rank.
  EXPECT_EQ(headwords("eng-jpn", "sushi"), (Headwords{"sushi", "寿司"}));
}

TEST_F(DictSearch, SuggestionsOnlyOnAnEmptyFirstPage) {
  add({.lang = "eng", .headword = "house", .rank = 1});
  add({.headword = "食べ物", .rank = 1, .readings = {"たべもの"}});
  EXPECT_EQ(search("eng", "hoyse").suggestions, std::vector<std::string>{"house"});
  // A query in Latin letters is answered in Latin letters, not with the kana reading or the
  // headword.
  EXPECT_EQ(search("jpn", "tabemomo").suggestions, std::vector<std::string>{"tabemono"});
  EXPECT_TRUE(search("eng", "house").suggestions.empty());
  EXPECT_TRUE(search("eng", "hoyse", 2).suggestions.empty());
}

// Suggestions keep the headwords per connection; a write from another
// connection must reach them too.
TEST_F(DictSearch, SuggestionsFollowWritesFromAnotherConnection) {
  add({.lang = "eng", .headword = "house", .rank = 1});
  // Held to the end of the test, so the searches below cannot be given this connection and the
  // update really comes from a different one.
  auto other = must(pool.get());
  EXPECT_EQ(search("eng", "hoyse").suggestions, std::vector<std::string>{"house"});
  must(other->execute("UPDATE dict.entries SET headword = 'horse' WHERE headword = 'house'"));
  EXPECT_EQ(search("eng", "hoyse").suggestions, std::vector<std::string>{"horse"});
}

TEST_F(DictSearch, FirstLookupIsLatchedOnce) {
  add({.lang = "eng", .headword = "house", .rank = 1});
  auto stamp = [&] {
    auto conn = must(pool.get());
    return must(conn->query_optional<std::string>(
        "SELECT value FROM settings WHERE key = 'onboarding.first_lookup_at'"));
  };
  // A search that finds nothing leaves the stamp unset, and so does the empty second page after
  // it. The first page with a result sets it.
  search("eng", "nothing");
  EXPECT_EQ(stamp(), std::nullopt);
  search("eng", "house", 2);
  EXPECT_EQ(stamp(), std::nullopt);
  search("eng", "house");
  EXPECT_EQ(stamp(), "2025-06-15T15:06:40+00:00");
  // Moves the clock so that a stamp written again would read 16:06:40 and show up in the
  // comparison.
  clock.advance(std::chrono::hours(1));
  search("eng", "house");
  EXPECT_EQ(stamp(), "2025-06-15T15:06:40+00:00");
  EXPECT_TRUE(must(onboarding::latched(pool, onboarding::Milestone::FirstLookup)));
}

TEST_F(DictSearch, UsageEventOfTheFirstPage) {
  add({.lang = "eng", .headword = "house", .rank = 1});
  search("eng-jpn", "house");
  // Asking for a later page spools no event, so paging through one result counts as one search.
  search("eng", "house", 2);
  // An unprovisioned dictionary (the grace schema) counts no empty search.
  search("eng", "nothing");
  {
    auto conn = must(pool.get());
    // Raising the version marks the dictionary as provisioned. The same empty search that was
    // skipped before is now recorded, with found false.
    must(conn->execute_batch("PRAGMA dict.user_version = 6"));
  }
  search("eng", "nothing");
  // Four searches leave two events. The properties hold the language, the count and whether
  // something was found, but not the query text.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"(dictionary.search {"found":true,"lang":"eng-jpn","result_count":1})",
                          R"(dictionary.search {"found":false,"lang":"eng","result_count":0})",
                      }));
}

TEST_F(DictSearch, RefusesPagesOutOfRange) {
  // Pages are numbered from 1 and a size must be at least 1; zero is refused for both and not
  // replaced by a default.
  EXPECT_FALSE(read_entries(pool, "eng", "x", 0, std::nullopt, clock).has_value());
  EXPECT_FALSE(read_entries(pool, "eng", "x", 1, 0, clock).has_value());
  // However far past the last entry, a page is only empty.
  auto far = read_entries(pool, "eng", "x", 2147483647, 20, clock);
  // The pages before this one would hold 2147483646 * 20 = 42,949,672,920 entries, more than 32
  // bits can count, and the answer must still be an empty page without a next one.
  ASSERT_TRUE(far.has_value()) << far.error().full();
  EXPECT_TRUE(far->entries.empty());
  EXPECT_FALSE(far->next_page);
  EXPECT_FALSE(read_entries(pool, "eng", "x", 3, 2147483646, clock).has_value());
  EXPECT_FALSE(read_entries(pool, "eng", "x", 1, 2147483647, clock).has_value());
  EXPECT_TRUE(read_entries(pool, "eng", "x", 1, MAX_PAGE_SIZE, clock).has_value());
  // The limit is inclusive: 100 passed just above, 101 fails here, and the message names both the
  // limit and the size asked for.
  auto large = read_entries(pool, "eng", "x", 1, MAX_PAGE_SIZE + 1, clock);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().full(), "page size must be at most 100 (got 101)");
  EXPECT_FALSE(read_entries(pool, "eng", "x", 1, 1'000'000, clock).has_value());
}

}  // namespace
}  // namespace kavren::dict
