// Enumerated values of a catalog column: each pair maps the raw value the hub stores (vali) to
// the text shown to clients (vale). The attribute file parser builds pairs half by half, so a
// pair may exist with only one half set until its partner line arrives.
#pragma once

#include <cstddef>

enum : size_t {
  WSQL_ENUM_TEXT_SIZE = 80,  // each half holds at most 79 characters and the terminator
};

class WSQL_Enum {
 public:
  // Starts a pair with one half: vale when it is given and not empty (vali is then ignored),
  // else vali when given and not empty. Each is cut to 79 characters. With neither, the pair
  // stays empty and an error line is traced at class 0x01.
  WSQL_Enum(const char *vale, const char *vali);
  WSQL_Enum(const WSQL_Enum &other);
  WSQL_Enum &operator=(const WSQL_Enum &) = delete;
  virtual ~WSQL_Enum();

  // Sets the display half (at most 79 characters; an earlier vale is replaced and traced as
  // lost). Returns 0 when the pair is now complete (vali set), else 5.
  [[nodiscard]] int addVale(const char *text);
  // The mirror image: sets the raw half; 0 when vale is set, else 5.
  [[nodiscard]] int addVali(const char *text);

  const char *Vale() const { return vale_; }
  const char *Vali() const { return vali_; }

 private:
  char vale_[WSQL_ENUM_TEXT_SIZE] = {0};  // external value, shown to clients
  char vali_[WSQL_ENUM_TEXT_SIZE] = {0};  // internal value, stored by the hub
};

// Destroy callback for LinkedLists of WSQL_Enum: deletes one pair (null is ignored).
void destroy_WSQL_Enum(void *value);
