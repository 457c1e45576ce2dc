/*
 * Keeps the members a key rotation sets as a list of named text or integer values in the order
 * each name was first set. SetText and SetInteger both go through Set, and ApplyTo later writes
 * each member onto the document member that json::Find locates.
 */
#include "service/key_rotation.h"

#include <utility>

#include "base/json_member.h"

namespace zq_camera_service {

void KeyRotation::SetText(const char* name, const std::string& text) {
  Member member;
  member.name = name;
  member.is_text = true;
  member.text = text;
  Set(std::move(member));
}

void KeyRotation::SetInteger(const char* name, int number) {
  Member member;
  member.name = name;
  member.number = number;
  Set(std::move(member));
}

// A name set twice keeps its first position and takes the last value, so TakeOver leaves one entry
// per name.
void KeyRotation::Set(Member member) {
  for (Member& existing : members_) {
    if (existing.name == member.name) {
      existing = std::move(member);
      return;
    }
  }
  members_.push_back(std::move(member));
}

void KeyRotation::ApplyTo(rapidjson::Document& document) const {
  for (const Member& member : members_) {
    rapidjson::Value* existing = json::Find(document, member.name.c_str());
    if (existing == nullptr) continue;
    if (member.is_text) {
      existing->SetString(member.text.data(), static_cast<rapidjson::SizeType>(member.text.size()),
                          document.GetAllocator());
    } else {
      existing->SetInt(member.number);
    }
  }
}

void KeyRotation::TakeOver(const KeyRotation& later) {
  for (const Member& member : later.members_) Set(member);
}

}  // namespace zq_camera_service
