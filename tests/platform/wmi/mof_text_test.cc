/*
 * Loads a small MOF text into an empty repository and checks the text listing that DumpRepository
 * produces for it. The listing covers class qualifiers with their flavors, properties a subclass
 * inherits from its base, and an instance whose escaped string, reference, array and embedded
 * object are written back in one canonical form. The reference comes back as a full path that
 * names the repository's server, so the expected text is built at run time with ServerName.
 */
#include "platform/wmi/mof_text.h"

#include <gtest/gtest.h>

#include "platform/os/text.h"
#include "platform/wmi/mof_loader.h"

namespace platform::wmi {
namespace {

TEST(MofText, ListingOfASmallRepository) {
  Repository repo;
  MofError error;
  ASSERT_EQ(LoadMofText(repo,
                        "#pragma namespace(\"\\\\\\\\.\\\\root\\\\Small\")\n"
                        "[Description(\"base\"): ToSubclass, Note(\"own\")] class S_Base {\n"
                        "  [key] string Name;\n  real64 R = 2;\n};\n"
                        "class S_Sub : S_Base { S_Base ref Peer; char16 C; string T[]; S_Base E; };\n"
                        "instance of S_Sub { Name = \"a\\tb\\\"\"; C = 'q'; T = {\"x\", \"y\"};\n"
                        "  Peer = \"S_Base.Name=\\\"z\\\"\"; E = instance of S_Base { Name = \"e\"; }; };\n",
                        "small.mof", u"", &error),
            S_OK)
      << error.ToString();
  std::string dump = DumpRepository(repo);
  // Only the new namespace's part; the fixed namespaces are empty.
  size_t start = dump.find("namespace root\\Small\n");
  ASSERT_NE(start, std::string::npos);
  // The slice runs from the new namespace's header to the end of the dump, so it also holds the
  // closing end line.
  std::string part = dump.substr(start, dump.size() - start);
  // Description carries ToSubclass, so S_Sub shows it marked inherited, while Note has no such
  // flavor and does not appear on S_Sub. The tab escape is written back as \x0009. The instance's
  // path is built from Name, its key. The default R = 2 on a real64 is listed as 2.0, and it shows
  // up both on the subclass and inside the embedded object.
  EXPECT_EQ(part,
            "namespace root\\Small\n"
            "  class S_Base\n"
            "    qualifier Description = \"base\" tosubclass\n"
            "    qualifier Note = \"own\"\n"
            "    property Name string key\n"
            "      qualifier key = TRUE tosubclass\n"
            "    property R real64 = 2.0\n"
            "  class S_Sub : S_Base\n"
            "    qualifier Description = \"base\" tosubclass inherited\n"
            "    property Name string key from S_Base\n"
            "      qualifier key = TRUE tosubclass inherited\n"
            "    property R real64 from S_Base = 2.0\n"
            "    property Peer S_Base ref\n"
            "    property C char16\n"
            "    property T string[]\n"
            "    property E S_Base\n"
            "  instance S_Sub.Name=\"a\\x0009b\\\"\"\n"
            "    Name = \"a\\x0009b\\\"\"\n"
            "    R = 2.0\n"
            "    Peer = \"\\\\\\\\" +
                Utf8FromU16(repo.ServerName()) +
                "\\\\root\\\\Small:S_Base.Name=\\\"z\\\"\"\n"
                "    C = 'q'\n"
                "    T = {\"x\", \"y\"}\n"
                "    E = instance of S_Base { Name = \"e\"; R = 2.0; }\n"
                "end\n");
  // "wmi-dump 1\n" is 11 characters, so the 12th character being 'n' shows that the first
  // namespace header directly follows the format line.
  EXPECT_EQ(dump.substr(0, 12), "wmi-dump 1\nn");
}

}  // namespace
}  // namespace platform::wmi
