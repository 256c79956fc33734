// The MOF loader under hostile text: one nesting count for the whole file,
// invalid UTF-8 / UTF-16 and NUL characters refused with their line, a
// class declared twice in one file, namespace names bounded, and the
// listing escaping control characters.
#include <gtest/gtest.h>

#include <string>

#include "platform/os/text.h"
#include "platform/wmi/mof_loader.h"
#include "platform/wmi/mof_text.h"
#include "platform/wmi/repository.h"

namespace platform::wmi {
namespace {

constexpr char16_t kCimv2[] = u"root\\cimv2";

constexpr char kNestSchema[] =
    "class T_N { string L; T_N Inner; T_N List[]; };\n"
    "class T_H { [key] string N; T_N Top; };\n";

// A stored T_H whose value nests `levels` levels deep: the declaration is
// level 1, each embedded instance one more.
std::string NestedInstances(int levels) {
  std::string text = kNestSchema;
  text += "instance of T_H { N = \"x\"; Top = ";
  for (int i = 2; i < levels; ++i) text += "instance of T_N { Inner = ";
  text += "instance of T_N { L = \"end\"; }";
  for (int i = 2; i < levels; ++i) text += "; }";
  text += "; };\n";
  return text;
}

// The same through arrays: each array and each instance is a level.
std::string NestedArrays(int levels) {
  std::string text = kNestSchema;
  text += "instance of T_H { N = \"x\"; Top = ";
  int left = levels - 1;  // after the declaration, down to the innermost instance
  std::string closing;
  if (left % 2 == 0) {
    text += "instance of T_N { Inner = ";
    closing = "; }" + closing;
    --left;
  }
  for (; left > 1; left -= 2) {
    text += "instance of T_N { List = {";
    closing = "}; }" + closing;
  }
  text += "instance of T_N { L = \"end\"; }" + closing + "; };\n";
  return text;
}

HRESULT Load(Repository& repo, const std::string& text, MofError* error) {
  return LoadMofText(repo, text, "case.mof", u"", error);
}

TEST(MofNesting, ThirtyTwoLevelsLoadAndThirtyThreeAreRefused) {
  for (auto make : {NestedInstances, NestedArrays}) {
    {
      Repository repo;
      MofError error;
      EXPECT_EQ(Load(repo, make(32), &error), S_OK) << error.ToString();
      ObjectRef o;
      EXPECT_EQ(repo.GetInstance(kCimv2, u"T_H.N=\"x\"", &o), S_OK);
    }
    Repository repo;
    MofError error;
    EXPECT_EQ(Load(repo, make(33), &error), WBEM_E_INVALID_SYNTAX);
    EXPECT_NE(error.message.find("nested too deeply"), std::string::npos) << error.ToString();
    EXPECT_EQ(error.line, 3u);
  }
}

// The count does not start again inside a qualifier list: instance
// qualifiers, property qualifiers of a class and qualifiers of a class
// whose values are instances all count. 20,000 levels once overflowed the
// stack.
TEST(MofNesting, QualifierListsDoNotRestartTheCount) {
  const std::string heads[] = {
      "class A { [key] string N; };\ninstance of A {",
      "class A { [key] string N; };\nclass B { [Q(instance of A {",
      "class A { [key] string N; };\n[Q(instance of A {",
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    for (int repeat : {40, 20000}) {
      std::string text = head;
      for (int i = 0; i < repeat; ++i) text += " [Q(instance of A {";
      Repository repo;
      MofError error;
      EXPECT_EQ(Load(repo, text, &error), WBEM_E_INVALID_SYNTAX);
      EXPECT_NE(error.message.find("nested too deeply"), std::string::npos) << error.ToString();
      EXPECT_EQ(error.line, 2u);
    }
  }
}

struct BadText {
  const char* what;
  std::string text;
  uint32_t line;
};

TEST(MofText, InvalidUtf8AndNulAreRefusedWithTheirLine) {
  const std::string schema = "class T_A { [key] string N; };\n";
  const BadText cases[] = {
      {"0xFF in a string", schema + "instance of T_A { N = \"a\xff\"; };\n", 2},
      {"0xFE in a string", schema + "\ninstance of T_A { N = \"a\xfe\"; };\n", 3},
      {"a lone continuation byte", schema + "// \x80\n", 2},
      {"an overlong slash", schema + "instance of T_A { N = \"\xc0\xaf\"; };\n", 2},
      {"an encoded surrogate", schema + "instance of T_A { N = \"\xed\xa0\x80\"; };\n", 2},
      {"above U+10FFFF", schema + "instance of T_A { N = \"\xf4\x90\x80\x80\"; };\n", 2},
      {"cut short at the end", schema + "instance of T_A { N = \"x\"; }; // \xe2\x82", 2},
      {"NUL in a string", schema + "instance of T_A {\n N = \"a" + std::string(1, '\0') + "b\"; };\n", 3},
      {"NUL between tokens", schema + std::string(1, '\0') + "\n", 2},
      {"NUL in a comment", schema + "/* " + std::string(1, '\0') + " */\n", 2},
  };
  for (const BadText& c : cases) {
    SCOPED_TRACE(c.what);
    Repository repo;
    MofError error;
    EXPECT_EQ(Load(repo, c.text, &error), WBEM_E_INVALID_SYNTAX);
    EXPECT_EQ(error.line, c.line) << error.ToString();
    EXPECT_EQ(error.message.find('\0'), std::string::npos);
    EXPECT_TRUE(IsValidUtf8(error.message)) << error.message;
    ClassRef cls;
    EXPECT_EQ(repo.GetClass(kCimv2, u"T_A", &cls), WBEM_E_INVALID_CLASS);
  }
  // The message names a NUL by its escape.
  Repository repo;
  MofError error;
  ASSERT_EQ(Load(repo, std::string("class T_A {") + '\0' + "};", &error), WBEM_E_INVALID_SYNTAX);
  EXPECT_NE(error.message.find("\\0"), std::string::npos) << error.message;
}

// Two keys that differ only in invalid bytes once both became U+FFFD and
// collapsed into one instance.
TEST(MofText, KeysThatDifferOnlyInInvalidBytesDoNotCollapse) {
  Repository repo;
  MofError error;
  EXPECT_EQ(Load(repo,
                 "class T_A { [key] string N; };\ninstance of T_A { N = \"a\xff\"; };\n"
                 "instance of T_A { N = \"a\xfe\"; };\n",
                 &error),
            WBEM_E_INVALID_SYNTAX);
  EXPECT_EQ(error.line, 2u);
}

TEST(MofText, ValidUtf8AndUtf16Load) {
  Repository repo;
  MofError error;
  ASSERT_EQ(Load(repo,
                 "class T_A { [key] string N; };\n"
                 "instance of T_A { N = \"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"; };\n",
                 &error),
            S_OK)
      << error.ToString();
  ObjectRef o;
  EXPECT_EQ(repo.GetInstance(kCimv2, u"T_A.N=\"\u00e9\u20ac\U0001F600\"", &o), S_OK);
}

std::string Utf16Le(std::u16string_view text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

TEST(MofText, InvalidUtf16IsRefusedWithItsLine) {
  const std::u16string schema = u"class T_A { [key] string N; };\n";
  const struct {
    const char* what;
    std::string bytes;
    uint32_t line;
  } cases[] = {
      {"a lone high surrogate", Utf16Le(schema + u"instance of T_A { N = \"a\xD800\"; };\n"), 2},
      {"a lone low surrogate", Utf16Le(schema + u"\ninstance of T_A { N = \"\xDC00\"; };\n"), 3},
      {"NUL", Utf16Le(schema + u"instance of T_A { N = \"a" + std::u16string(1, u'\0') + u"\"; };\n"), 2},
      {"an odd byte at the end", Utf16Le(schema + u"\n") + "x", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Repository repo;
    MofError error;
    EXPECT_EQ(Load(repo, c.bytes, &error), WBEM_E_INVALID_SYNTAX);
    EXPECT_EQ(error.line, c.line) << error.ToString();
    EXPECT_EQ(error.message.find('\0'), std::string::npos);
  }
  Repository repo;
  MofError error;
  EXPECT_EQ(Load(repo, Utf16Le(schema + u"instance of T_A { N = \"\U0001F600\"; };\n"), &error), S_OK)
      << error.ToString();
}

// mof_loader.h: a class declared twice in one file is WBEM_E_ALREADY_EXISTS.
TEST(MofClasses, AClassDeclaredTwiceInOneFileIsRefused) {
  Repository repo;
  MofError error;
  EXPECT_EQ(Load(repo, "class T_A { [key] string N; };\n\nclass t_a { [key] string N; string M; };\n", &error),
            WBEM_E_ALREADY_EXISTS);
  EXPECT_EQ(error.line, 3u);
  ClassRef cls;
  EXPECT_EQ(repo.GetClass(kCimv2, u"T_A", &cls), WBEM_E_INVALID_CLASS);
  // The same name in two namespaces of one file is two classes.
  EXPECT_EQ(Load(repo,
                 "class T_A { [key] string N; };\n#pragma namespace(\"Other\")\nclass T_A { [key] string N; };\n",
                 &error),
            S_OK)
      << error.ToString();
  // And a later file may declare it again (a replacement).
  EXPECT_EQ(Load(repo, "class T_A { [key] string N; string M; };\n", &error), S_OK) << error.ToString();
  ASSERT_EQ(repo.GetClass(kCimv2, u"T_A", &cls), S_OK);
  EXPECT_GE(cls->FindProperty(u"M"), 0);
}

// Relative pragmas nest namespaces below each other; a name longer than
// the bound is refused where it is made, so the names a file makes stay
// proportional to the file.
TEST(MofNamespaces, ANamespaceNameLongerThanTheBoundIsRefused) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += "#pragma namespace(\"a\")\n";
  Repository repo;
  MofError error;
  EXPECT_EQ(LoadMofText(repo, text, "ns.mof", u"root", &error), WBEM_E_INVALID_SYNTAX);
  // "root" and 127 "\a" make 258 characters.
  EXPECT_EQ(error.line, 127u) << error.ToString();
  EXPECT_FALSE(repo.HasNamespace(u"root\\a"));
  std::u16string longest = u"root";
  for (int i = 0; i < 126; ++i) longest += u"\\a";
  text.clear();
  for (int i = 0; i < 126; ++i) text += "#pragma namespace(\"a\")\n";
  text += "class T_Deep { [key] string N; };\n";
  ASSERT_EQ(LoadMofText(repo, text, "ns.mof", u"root", &error), S_OK) << error.ToString();
  ClassRef cls;
  EXPECT_EQ(repo.GetClass(longest, u"T_Deep", &cls), S_OK);
  EXPECT_EQ(repo.CreateNamespace(longest + u"\\b"), WBEM_E_INVALID_NAMESPACE);
}

// Duplicates are still found among many names.
TEST(MofClasses, DuplicatesAmongManyNamesAreFound) {
  std::string cls = "class T_Many {\n";
  for (int i = 0; i < 3000; ++i) cls += "  [Q" + std::to_string(i) + "] string P" + std::to_string(i) + ";\n";
  const struct {
    const char* what;
    std::string text;
    uint32_t line;
  } cases[] = {
      {"property", cls + "  string p17;\n};\n", 3002},
      {"qualifier", "[A, B, C, b] class T_Q { };\n", 1},
      {"value", cls + "  [key] string K;\n};\ninstance of T_Many { K = \"k\"; P1 = \"a\";\n p1 = \"b\"; };\n", 3005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Repository repo;
    MofError error;
    EXPECT_EQ(Load(repo, c.text, &error), WBEM_E_INVALID_SYNTAX);
    EXPECT_EQ(error.line, c.line) << error.ToString();
  }
}

// wmi-dump's listing: a key with a line break or another control character
// stays on its line.
TEST(MofText, TheListingEscapesControlCharacters) {
  Repository repo;
  MofError error;
  ASSERT_EQ(Load(repo,
                 "class T_A { [key] string N; string V; };\n"
                 "instance of T_A { N = \"two\\nlines\\x1b[31m\"; V = \"x\\ny\\x0085z\"; };\n",
                 &error),
            S_OK)
      << error.ToString();
  std::string dump = DumpRepository(repo);
  EXPECT_NE(dump.find("  instance T_A.N=\"two\\x000Alines\\x001B[31m\"\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("    V = \"x\\x000Ay\\x0085z\"\n"), std::string::npos) << dump;
  for (char c : dump) {
    auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u >= 0x20 || c == '\n') << "raw control character " << static_cast<int>(u);
  }
  EXPECT_EQ(dump.find("\xc2\x85"), std::string::npos);
}

}  // namespace
}  // namespace platform::wmi
