// GCC 12's false -Wstringop-overflow inside std::string, silenced only at
// the lines where it is proven false.
//
// Putting characters into a string at its front or assigning them to it
// ("?" + text, s.insert(0, "+"), path = ".") runs libstdc++'s
// basic_string::_M_replace. Its in-place branch (basic_string.tcc:532 in
// GCC 12) is taken only when the new characters lie inside the string's
// own buffer. GCC 12 cannot tell that they never do, finds a copy length
// in that branch that has wrapped below zero, and warns that the memcpy's
// "specified bound between 9223372036854775810 and 18446744073709551615
// exceeds maximum object size". When the characters are a string literal
// or another string object they never lie inside the buffer: the branch is
// dead and the warning false. Each use says which of the two it has.
//
//   KELVO_GCC12_STRING_REPLACE_BEGIN  // "?" is a literal
//   return "?" + query;
//   KELVO_GCC12_STRING_REPLACE_END
//
// Other compilers, and later GCC, see the lines unchanged.
#ifndef KELVO_BASE_GCC12_WARNINGS_H_
#define KELVO_BASE_GCC12_WARNINGS_H_

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define KELVO_GCC12_STRING_REPLACE_BEGIN \
  _Pragma("GCC diagnostic push")         \
      _Pragma("GCC diagnostic ignored \"-Wstringop-overflow\"")
#define KELVO_GCC12_STRING_REPLACE_END _Pragma("GCC diagnostic pop")
#else
#define KELVO_GCC12_STRING_REPLACE_BEGIN
#define KELVO_GCC12_STRING_REPLACE_END
#endif

#endif  // KELVO_BASE_GCC12_WARNINGS_H_
