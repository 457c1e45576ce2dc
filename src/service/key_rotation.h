// The members one key rotation sets in BaseConfig.json, held apart from any
// document: a save that failed lays them again over the document as it
// stands on the flash when it is tried, so what another process wrote there
// meanwhile stays.
#pragma once

#include <string>
#include <vector>

#include <rapidjson/document.h>

namespace zq_camera_service {

class KeyRotation {
 public:
  void SetText(const char* name, const std::string& text);
  void SetInteger(const char* name, int number);
  // Sets every member the document already has; a member it lacks is not
  // added.
  void ApplyTo(rapidjson::Document& document) const;
  // A later rotation takes this one's place: its members replace those of the
  // same name, and the members only this one set stay, as two saves in a row
  // would have left the document.
  void TakeOver(const KeyRotation& later);
  bool empty() const { return members_.empty(); }

 private:
  struct Member {
    std::string name;
    bool is_text = false;
    std::string text;
    int number = 0;
  };
  void Set(Member member);

  std::vector<Member> members_;
};

}  // namespace zq_camera_service
