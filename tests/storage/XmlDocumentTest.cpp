// The document's layout on writing and what it keeps of a file it did not write.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "framework/Exceptions.h"
#include "storage/XmlDocument.h"
#include "tests/fuzz/SettingsRoundTrip.h"

using storage::detail::XmlDocument;

namespace {

std::string Crlf(std::string text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::string Nested(int depth)
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<a>";
    for (int i = 0; i < depth; ++i)
        text += "</a>";
    return text;
}

std::string Rewritten(const std::string& file)
{
    XmlDocument doc("Configuration");
    doc.Parse(file, "test");
    return doc.Serialize();
}

}  // namespace

TEST(XmlDocument, WritesTheLayoutFromAnEmptyStart)
{
    XmlDocument doc("Configuration");
    EXPECT_EQ(doc.Serialize(), Crlf("<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n<Configuration/>\n"));
    doc.SetValue({"mainfrm", "FormVersion"}, "0");
    doc.SetValue({"mainfrm", "Empty"}, "");
    doc.SetValue({"other", "deep", "x"}, "a<b");
    EXPECT_EQ(doc.Serialize(), Crlf("<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n"
                                    "<Configuration>\n"
                                    "  <mainfrm>\n"
                                    "    <FormVersion>0</FormVersion>\n"
                                    "    <Empty/>\n"
                                    "  </mainfrm>\n"
                                    "  <other>\n"
                                    "    <deep>\n"
                                    "      <x>a&lt;b</x>\n"
                                    "    </deep>\n"
                                    "  </other>\n"
                                    "</Configuration>\n"));
}

TEST(XmlDocument, KeepsEverythingElseAndNormalisesOnlyTheLayout)
{
    // Unix line ends, odd indentation, both quote styles, every kind of node.
    const std::string file =
        "<?xml version='1.0' standalone=\"yes\" encoding=\"UTF-8\" ?>\n"
        "<!DOCTYPE Configuration [ <!ENTITY e \"x\"> ]>\n"
        "<!-- head -->\n"
        "<?app mode=1?>\n"
        "<configuration a=\"1\" b='say \"hi\"'>\n"
        "<mainfrm><!--inner--><FormVersion>0</FormVersion>"
        "<cd><![CDATA[<raw> & ]]></cd><Mixed>lead <b/> tail</Mixed>"
        "<Spaces>  two  </Spaces><Ent>&amp;&#xE9;&e;</Ent><empty></empty></mainfrm>\n"
        "</configuration>\n";
    const std::string expected = Crlf(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<!DOCTYPE Configuration [ <!ENTITY e \"x\"> ]>\n"
        "<!-- head -->\n"
        "<?app mode=1?>\n"
        "<configuration a=\"1\" b='say \"hi\"'>\n"
        "  <mainfrm>\n"
        "    <!--inner-->\n"
        "    <FormVersion>0</FormVersion>\n"
        "    <cd><![CDATA[<raw> & ]]></cd>\n"
        "    <Mixed>\n"
        "      lead\n"
        "      <b/>\n"
        "      tail\n"
        "    </Mixed>\n"
        "    <Spaces>  two  </Spaces>\n"
        "    <Ent>&amp;&#xE9;&e;</Ent>\n"
        "    <empty/>\n"
        "  </mainfrm>\n"
        "</configuration>\n");
    EXPECT_EQ(Rewritten(file), expected);
    EXPECT_EQ(Rewritten(expected), expected);  // a second pass changes nothing

    XmlDocument doc("Configuration");
    doc.Parse(file, "test");
    EXPECT_EQ(doc.Value({"MAINFRM", "formversion"}), "0");           // names ignore case
    EXPECT_EQ(doc.Value({"mainfrm", "cd"}), "<raw> & ");              // CDATA is literal
    EXPECT_EQ(doc.Value({"mainfrm", "Spaces"}), "  two  ");
    EXPECT_EQ(doc.Value({"mainfrm", "Ent"}), "&\xE9&e;");             // DTD entities never expand
    EXPECT_EQ(doc.Value({"mainfrm", "missing"}), std::nullopt);
    EXPECT_TRUE(doc.Exists({"mainfrm", "empty"}));
}

TEST(XmlDocument, NewElementsGoLastAndValuesReplaceOnlyText)
{
    XmlDocument doc("Configuration");
    doc.Parse("<Configuration><mainfrm><!--c--><Unknown>u</Unknown><FormVersion>5</FormVersion></mainfrm></Configuration>", "t");
    doc.SetValue({"mainfrm", "formversion"}, "0");
    doc.SetValue({"mainfrm", "cp_Port"}, "COM1");
    EXPECT_EQ(doc.Serialize(), Crlf("<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n"
                                    "<Configuration>\n"
                                    "  <mainfrm>\n"
                                    "    <!--c-->\n"
                                    "    <Unknown>u</Unknown>\n"
                                    "    <FormVersion>0</FormVersion>\n"
                                    "    <cp_Port>COM1</cp_Port>\n"
                                    "  </mainfrm>\n"
                                    "</Configuration>\n"));
}

TEST(XmlDocument, MalformedTextThrowsNamingTheFaultAndKeepsTheDocument)
{
    const struct {
        std::string text;
        std::string fault;
    } cases[] = {
        {"<Configuration><mainfrm></Configuration>", "mismatch"},
        {"<Configuration>", "offset"},
        {"garbage", "No document element found at offset 0, \"g\" found"},
        {"<?xml version=\"1.0\"?><!-- only -->", "No document element"},
        {"<Configuration><a b=></a></Configuration>", "attribute"},
        {std::string("<Configuration>\0</Configuration>", 31), "NUL character at offset 15"},
        {Nested(65),
         "nested deeper than 64"},
    };
    for (const auto& c : cases) {
        XmlDocument doc("Configuration");
        doc.SetValue({"kept"}, "1");
        try {
            doc.Parse(c.text, "/x/Brixel.xml");
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find("/x/Brixel.xml"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
        }
        EXPECT_EQ(doc.Value({"kept"}), "1");
    }
    XmlDocument doc("Configuration");
    EXPECT_NO_THROW(doc.Parse(Nested(64).replace(3 * 64, 0, "text"), "t"));  // text below the deepest level
    EXPECT_NO_THROW(doc.Parse(" \r\n\t", "t"));                             // blanks: an empty file
    EXPECT_TRUE(doc.Exists({}));
}

TEST(XmlDocument, FilesTheFuzzerFoundLoadSaveAndLoadTheSame)
{
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(BRIXEL_FUZZ_CASES)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string input((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(fuzz::SettingsRoundTripFault(input), "") << entry.path();
        ++files;
    }
    EXPECT_GT(files, 0);
}
