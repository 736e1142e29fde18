// meklo-english-senses: why an English word's senses carry the Japanese words
// they do, without building the dictionary file: for each word (by default the
// everyday English words of the figures), the Japanese words of its first
// sense with what orders them, the senses its usual words stand on instead,
// and the EDICT senses of those usual words.
// With --dump, every sense's first Japanese words instead, a line a sense, to
// compare two versions of the rules with diff.
//   meklo-english-senses [WORD...]
//   meklo-english-senses --dump
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "../tests/dictionary_figures.hpp"
#include "devserver/build_dictionary.hpp"
#include "devserver/edict.hpp"
#include "devserver/frequency.hpp"
#include "devserver/wordnet.hpp"

namespace {

using devserver::wordnet::JapaneseGloss;
using devserver::wordnet::Pos;

std::string describe(const JapaneseGloss& g) {
  return fmt::format("{}({} use{} sense{}{}{}{}{}{}{})", g.text, g.rank, g.use, g.sense + 1, g.common ? "" : " uncommon",
                     g.lesser_form ? " lesser" : "", g.other_meanings ? fmt::format(" broad{}", g.other_meanings) : "",
                     g.guessed ? " guessed" : "", g.bound ? " bound" : "",
                     g.lifted_by.empty() ? "" : " lifted:" + g.lifted_by) +
         fmt::format(" named:{}{}", fmt::join(g.named, ","),
                     g.word_share ? fmt::format(" share:{:.3f}", *g.word_share) : "");
}

support::Result<void> run(const std::vector<devserver::testing::EverydayEnglish>& words, bool dump) {
  auto sources = devserver::dictionary::default_sources(devserver::edict::DEFAULT_PATH);
  auto edict = TRY(devserver::edict::read_file(sources.edict));
  auto costs = TRY(devserver::frequency::read_ipadic(sources.ipadic));
  auto kanji = TRY(devserver::frequency::read_kanjidic(sources.kanjidic));
  auto japanese = devserver::edict::build_japanese(edict, {&costs, &kanji});
  auto wn = TRY(devserver::wordnet::read_dir(sources.wordnet));
  auto inverted = devserver::wordnet::invert(japanese, wn);
  if (dump) {
    for (const auto& [key, list] : inverted) {
      auto s = wn.synsets.find(key);
      if (s == wn.synsets.end()) continue;
      std::vector<std::string> first;
      for (size_t i = 0; i < list.size() && i < 3; ++i) first.push_back(list[i].text);
      fmt::print("{} {} [{}] {:.50} | {}\n", devserver::wordnet::pos_label(key.first).first, key.second,
                 fmt::join(s->second.words, ", "), s->second.definition, fmt::join(first, " "));
    }
    return support::ok();
  }
  auto entries = devserver::wordnet::build_entries(wn, inverted, support::Instant::from_unix(0));
  // As the dictionary file holds them: lend's first sense is the one 貸す translates.
  devserver::wordnet::keep_translated(entries);
  std::map<std::string, const zintral::api::types::ModifiedDictionaryEntry*> by_head;
  for (const auto& e : entries) by_head.emplace(e.headword, &e);
  std::multimap<std::string, const devserver::edict::JapaneseEntry*> by_japanese;
  for (const auto& j : japanese) by_japanese.emplace(j.entry.headword, &j);

  size_t right = 0;
  size_t judged_words = 0;
  for (const auto& w : words) {
    auto e = by_head.find(w.word);
    if (e == by_head.end() || e->second->senses.empty()) {
      fmt::print("{}: no entry\n", w.word);
      continue;
    }
    const auto& first = e->second->senses.front();
    // The synset behind the first sense: the lemma's synset of that definition.
    const std::vector<JapaneseGloss>* glosses = nullptr;
    std::vector<std::pair<std::string, const std::vector<JapaneseGloss>*>> senses;
    for (const auto& l : wn.lemmas) {
      if (l.text != w.word) continue;
      for (const auto& offset : l.synsets) {
        auto s = wn.synsets.find({l.pos, offset});
        auto j = inverted.find({l.pos, offset});
        const auto* list = j == inverted.end() ? nullptr : &j->second;
        if (s != wn.synsets.end() && s->second.definition == first.definition && glosses == nullptr) glosses = list;
        if (s != wn.synsets.end()) senses.emplace_back(s->second.definition, list);
      }
    }
    std::string first_word = "(none)";
    if (auto jpn = first.translations.find("jpn"); jpn != first.translations.end() && !jpn->second.glosses.empty()) {
      first_word = jpn->second.glosses.front().text;
    }
    // A word outside the everyday list has no usual words to be right or wrong by.
    const bool judged = !w.usual.empty();
    const bool ok = std::find(w.usual.begin(), w.usual.end(), first_word) != w.usual.end();
    right += ok;
    judged_words += judged;
    fmt::print("{} {} [{}] {} {:.70}\n", !judged ? "?    " : ok ? "ok   " : "WRONG", w.word, fmt::join(w.usual, " "),
               first_word, first.definition);
    if (glosses) {
      for (const auto& g : *glosses) fmt::print("      {}\n", describe(g));
    }
    if (ok || !judged) continue;
    for (size_t i = 0; i < senses.size(); ++i) {
      if (!senses[i].second) continue;
      for (const auto& g : *senses[i].second) {
        if (std::find(w.usual.begin(), w.usual.end(), g.text) != w.usual.end()) {
          fmt::print("    {} on sense {} ({:.60}) as {}\n", g.text, i + 1, senses[i].first, describe(g));
        }
      }
    }
    for (const auto& u : w.usual) {
      for (auto [it, end] = by_japanese.equal_range(u); it != end; ++it) {
        const auto& j = *it->second;
        fmt::print("    EDICT {} rank {}{}{}\n", u, j.entry.frequency_rank.value_or(-1), j.common ? " common" : "",
                   j.lifted_by.empty() ? "" : " lifted:" + j.lifted_by);
        for (size_t n = 0; n < j.entry.senses.size() && n < j.sense_codes.size(); ++n) {
          auto t = j.entry.senses[n].translations.find("eng");
          if (t == j.entry.senses[n].translations.end()) continue;
          std::vector<std::string> texts;
          for (const auto& g : t->second.glosses) texts.push_back(g.text);
          fmt::print("      {}. ({}) [{}] {}\n", n + 1, fmt::join(j.sense_codes[n], ","),
                     n < j.sense_misc.size() ? fmt::format("{}", fmt::join(j.sense_misc[n], ",")) : "",
                     fmt::join(texts, " / "));
        }
      }
    }
  }
  fmt::print("usual word first: {}/{}\n", right, judged_words);
  return support::ok();
}

}  // namespace

int main(int argc, char** argv) {
  auto cases = devserver::testing::load_cases();
  if (!cases) {
    fmt::print(stderr, "meklo-english-senses: {:#}\n", cases.error());
    return 1;
  }
  const auto& everyday = cases->everyday_english;
  std::vector<devserver::testing::EverydayEnglish> words;
  const bool dump = argc == 2 && std::string_view(argv[1]) == "--dump";
  for (int i = dump ? 2 : 1; i < argc; ++i) {
    // An option here is no word: "--help" would run the whole pipeline for nothing.
    if (argv[i][0] == '-') {
      std::fputs("usage: meklo-english-senses [WORD...]\n       meklo-english-senses --dump\n", stderr);
      return 2;
    }
    auto known = std::find_if(everyday.begin(), everyday.end(), [&](const auto& w) { return w.word == argv[i]; });
    words.push_back(known != everyday.end() ? *known : devserver::testing::EverydayEnglish{argv[i], {}});
  }
  if (words.empty()) words = everyday;
  if (auto done = run(words, dump); !done) {
    fmt::print(stderr, "meklo-english-senses: {:#}\n", done.error());
    return 1;
  }
  return 0;
}
