/*
 * Judges a tree read after a simulated power cut against what a key rotation or a slot staging may
 * leave. Each check first compares everything outside the object with the tree before the
 * operation, then checks the object itself. It accepts old or new forms while the cut comes before
 * the success report, and only the new form once phase is kReported. The result lists readable
 * violations and is empty when the tree is acceptable.
 */
#include "support/power_cut_checks.h"

#include <sys/stat.h>

#include <cctype>

#include <rapidjson/document.h>

#include "base/path_text.h"
#include "base/temporary_name.h"

namespace zq_test {

namespace {

// The install root's own lock files, made empty by every start.
bool IsRootLockFile(const std::string& path, const TreeEntry& entry) {
  // Only empty files at exactly these root paths qualify; one with content is still reported.
  return (path == "lock_file" || path == "safe_file") && entry.kind == TreeEntry::kFile && entry.bytes.empty();
}

// The slash check keeps slotA2 from counting as below slotA, and a directory is never below
// itself.
bool Below(const std::string& path, const std::string& directory) {
  return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
         path[directory.size()] == '/';
}

// Entries of `before` (but those `skip` takes) missing or changed in
// `state`, and entries new in `state` that `allowed` does not take.
template <typename Skip, typename Allowed>
void CompareOutside(const TreeState& before, const TreeState& state, Skip skip, Allowed allowed,
                    std::vector<std::string>* violations) {
  for (const auto& entry : before) {
    if (skip(entry.first)) continue;
    auto found = state.find(entry.first);
    if (found == state.end()) {
      violations->push_back(entry.first + " is gone");
    } else if (found->second != entry.second) {
      // Entries are compared whole, kind and mode included, though the message shows only sizes.
      violations->push_back(entry.first + " changed (" + std::to_string(entry.second.bytes.size()) + " -> " +
                            std::to_string(found->second.bytes.size()) + " bytes)");
    }
  }
  for (const auto& entry : state) {
    // A skipped path counts on neither side, so changes inside the object are left to the caller.
    if (skip(entry.first) || before.count(entry.first) != 0 || allowed(entry.first, entry.second)) continue;
    violations->push_back(entry.first + " is new");
  }
}

std::string Excerpt(const std::string& text) {
  // Messages show at most 60 bytes, each unprintable one as a dot, plus the full length.
  std::string shown = text.substr(0, 60);
  for (char& c : shown) {
    if (!isprint(static_cast<unsigned char>(c))) c = '.';
  }
  return "\"" + shown + (text.size() > 60 ? "...\"" : "\"") + ", " + std::to_string(text.size()) + " bytes";
}

}  // namespace

std::string StrictlyParsedKey(const std::string& text) {
  rapidjson::Document document;
  // Without kParseStopWhenDoneFlag, bytes after the object are a parse error, so a document with a
  // tail is refused; the iterative parser keeps deep nesting off the stack.
  document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  // A parse failure, a non-object, or a missing or non-string NewKey gives an empty key, which the
  // callers treat as unusable.
  if (document.HasParseError() || !document.IsObject()) return "";
  auto key = document.FindMember("NewKey");
  return key != document.MemberEnd() && key->value.IsString() ? key->value.GetString() : "";
}

bool SaysStateZero(const std::string& text) {
  rapidjson::Document document;
  // Here bytes after a complete object are ignored.
  document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag>(text.data(), text.size());
  if (!document.HasParseError() && document.IsObject()) {
    auto state = document.FindMember("state");
    if (state != document.MemberEnd() && state->value.IsInt() && state->value.GetInt() == 0) return true;
  }
  // A torn text: the member as it is written, followed by no more digits.
  const std::string member = "\"state\"";
  // Searching again from at + 1 lets the scan try every occurrence. Example: a text cut as
  // {"state": 0, "ve passes, while "state": 01, 0.5 or 0e2 does not; a 0 that ends the text
  // passes.
  for (size_t at = text.find(member); at != std::string::npos; at = text.find(member, at + 1)) {
    size_t i = at + member.size();
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && text[i] == '0' &&
        (i + 1 >= text.size() || (!isdigit(static_cast<unsigned char>(text[i + 1])) && text[i + 1] != '.' &&
                                  text[i + 1] != 'e' && text[i + 1] != 'E'))) {
      return true;
    }
  }
  return false;
}

// Keeps only entries below directory, keyed by their path relative to it: directories as <dir>,
// links as -> and the target, files by their bytes. Modes are dropped.
Tree SubTree(const TreeState& state, const std::string& directory) {
  Tree tree;
  for (const auto& entry : state) {
    if (!Below(entry.first, directory)) continue;
    std::string relative = entry.first.substr(directory.size() + 1);
    const TreeEntry& e = entry.second;
    tree[relative] = e.kind == TreeEntry::kDirectory ? "<dir>" : e.kind == TreeEntry::kLink ? "-> " + e.bytes : e.bytes;
  }
  return tree;
}

// Outside the document, only empty root lock files and the writer's temporaries in the document's
// own directory may appear.
std::vector<std::string> RotationViolations(const TreeState& state, const RotationExpectation& expected,
                                            CutPhase phase) {
  std::vector<std::string> violations;
  const std::string directory = zq_camera_service::DirectoryOf(expected.document);
  const std::string name = BareName(expected.document);
  // A temporary of the document's writer: the document's name with ".tmp",
  // or the system's own temporary form.
  auto temporary = [&](const std::string& path, const TreeEntry& entry) {
    if (zq_camera_service::DirectoryOf(path) != directory || entry.kind != TreeEntry::kFile) return false;
    std::string base = BareName(path);
    return base == name + ".tmp" || zq_camera_service::IsTemporaryName(base);
  };
  CompareOutside(
      expected.before, state, [&](const std::string& path) { return path == expected.document; },
      [&](const std::string& path, const TreeEntry& entry) {
        return IsRootLockFile(path, entry) || temporary(path, entry);
      },
      &violations);

  auto found = state.find(expected.document);
  if (found == state.end()) {
    violations.push_back(expected.document + " is gone");
    return violations;
  }
  const TreeEntry& document = found->second;
  // Parsed before the kind check because later branches use it: an empty key rejects the text,
  // which must also equal the old or new text exactly and carry the old or new key.
  std::string key = StrictlyParsedKey(document.bytes);
  if (document.kind != TreeEntry::kFile) {
    violations.push_back(expected.document + " is no file");
  } else if (expected.old_is_torn && document.bytes == expected.old_text) {
    // An old document that was itself torn may stay as it was, until the new one is reported
    // saved.
    if (phase == CutPhase::kReported) {
      violations.push_back(expected.document + " is still the torn document after the new one was reported saved");
    }
  } else if (key.empty()) {
    violations.push_back(expected.document + " does not parse as a document with a key: " + Excerpt(document.bytes));
  } else if (document.bytes != expected.old_text && document.bytes != expected.new_text) {
    violations.push_back(expected.document + " is neither the old nor the new document: " + Excerpt(document.bytes));
  } else if (key != expected.old_key && key != expected.new_key) {
    violations.push_back(expected.document + " holds the key " + key);
  } else if (phase == CutPhase::kReported && document.bytes != expected.new_text) {
    // Example: cut after the report, with the document equal to old_text and holding old_key, is
    // reported as still the old document.
    violations.push_back(expected.document + " is still the old document, signing with the replaced key " + key +
                         ", after the new one was reported saved");
  }
  return violations;
}

std::vector<std::string> StagingViolations(const TreeState& state, const StagingExpectation& expected,
                                           CutPhase phase) {
  std::vector<std::string> violations;
  // Everything outside the slot must be as before, and only empty root lock files may appear.
  CompareOutside(
      expected.before, state,
      [&](const std::string& path) { return path == expected.slot || Below(path, expected.slot); },
      [&](const std::string& path, const TreeEntry& entry) { return IsRootLockFile(path, entry); }, &violations);
  auto slot_entry = state.find(expected.slot);
  // A slot that is no directory is reported, but the document checks still run.
  if (slot_entry != state.end() && slot_entry->second.kind != TreeEntry::kDirectory) {
    violations.push_back(expected.slot + " is no directory");
  }

  const std::string document_path = expected.slot + "/" + kSlotDocument;
  auto document = state.find(document_path);
  // A slot counts as finished only when its document says state 0.
  if (document == state.end() || document->second.kind != TreeEntry::kFile ||
      !SaysStateZero(document->second.bytes)) {
    // An unfinished slot: the next staging starts it over, unless it was
    // reported done, when the device restarts into the older version.
    if (phase == CutPhase::kReported) {
      violations.push_back(document_path + (document == state.end() ? " is missing" : " does not say \"state\" 0") +
                           " after the staging was reported done");
    }
    return violations;
  }
  // "state" 0: the older staging untouched, or the new one complete.
  TreeState old_slot;
  TreeState slot;
  for (const auto& entry : expected.before) {
    if (Below(entry.first, expected.slot)) old_slot.insert(entry);
  }
  for (const auto& entry : state) {
    if (Below(entry.first, expected.slot)) slot.insert(entry);
  }
  // Entries are compared whole, so a changed mode alone makes the slot differ from the older
  // staging.
  if (slot == old_slot) {
    if (phase == CutPhase::kReported) {
      violations.push_back(expected.slot + " is still the older staging after the new one was reported done");
    }
    return violations;
  }
  Tree staged = SubTree(state, expected.slot);
  // The document is checked separately against complete_document, so only the other entries face
  // expected.complete.
  staged.erase(kSlotDocument);
  std::string missing = TreeDifference(expected.complete, staged);
  auto program = state.find(expected.slot + "/" + expected.program);
  // Any non-empty account of difference from the complete tree is reported, cut to 300 characters.
  if (!missing.empty()) {
    violations.push_back(document_path + " says \"state\" 0 but the slot is neither the older staging nor complete: " +
                         missing.substr(0, 300));
  } else if (document->second.bytes != expected.complete_document) {
    violations.push_back(document_path + " says \"state\" 0 but is not the new version's document: " +
                         Excerpt(document->second.bytes));
  } else if (program == state.end() || (program->second.mode & S_IXUSR) == 0) {
    // Only the owner's execute bit counts.
    violations.push_back(document_path + " says \"state\" 0 but " + expected.program + " is not executable");
  }
  return violations;
}

}  // namespace zq_test
