/*
 * Tests kw::Value and its conversions: the lenient integerValue rules, the XML writer and readers,
 * the old-style text form, and reading property lists in several encodings and in the binary form.
 * Most tests are tables of input and expected result, where an empty optional means the input must
 * be refused. Inputs other tools would write are built with libplist, and binary files no writer
 * would make are assembled byte by byte by binaryFromObjects and ascii, so the reader's refusals
 * can be checked along with the reason it leaves in its problem string.
 */
#include "base/PlistValue.h"
#include "base/PlistXmlReader.h"

#include <plist/plist.h>

#include <gtest/gtest.h>

using kw::Value;

// integerValue skips leading spaces, takes an optional sign and the digits up to the first
// non-digit ("  -17abc" gives -17), gives 0 for text with no digits, 1 for true, truncates reals
// (3.9 gives 3), clamps out-of-range numbers to INT64_MAX or INT64_MIN, and gives 0 for an array.
TEST(IntegerValue, ReaderRuleTable)
{
    struct Row {
        Value value;
        std::int64_t expected;
    };
    const Row rows[] = {
        { Value(), 0 },
        { Value("2"), 2 },
        { Value::integer(2), 2 },
        { Value("  -17abc"), -17 },
        { Value("+5"), 5 },
        { Value("x"), 0 },
        { Value(""), 0 },
        { Value::boolean(true), 1 },
        { Value::real(3.9), 3 },
        { Value("99999999999999999999999"), INT64_MAX },
        { Value("-99999999999999999999999"), INT64_MIN },
        { Value(Value::Array {}), 0 },
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.value.integerValue(), r.expected) << kw::valueToTextForm(r.value);
    }
    // integerValueOf takes a pointer and answers 0 when there is none.
    EXPECT_EQ(kw::integerValueOf(nullptr), 0);
}

// Every type goes through valueToXml and back, including text needing escapes, the largest signed
// integer and a byte of 255, and the whole document must compare equal.
TEST(PlistXml, RoundTripsEveryType)
{
    Value doc;
    doc.set("s", Value("hello <&> world"));
    doc.set("i", Value::integer(-42));
    doc.set("big", Value::integer(INT64_MAX));
    doc.set("r", Value::real(1.5));
    doc.set("b", Value::boolean(true));
    doc.set("d", Value(Value::Data { 0, 1, 2, 255 }));
    doc.set("t", Value(Value::Date { 86400.0 }));
    doc.set("a", Value(Value::Array { Value("x"), Value::integer(1) }));
    const auto back = kw::valueFromXml(kw::valueToXml(doc));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, doc);
}

TEST(PlistXml, RejectsGarbage)
{
    EXPECT_FALSE(kw::valueFromXml("").has_value());
    EXPECT_FALSE(kw::valueFromXml("not a plist").has_value());
    EXPECT_FALSE(kw::valueFromXml("<plist><dict><key>a</key>").has_value());
    // A NUL inside a string or key, raw or as a character reference, cannot be represented.
    using namespace std::string_literals;
    EXPECT_FALSE(kw::valueFromXml("<plist><string>a\0b</string></plist>"s).has_value());
    // Only NUL is refused: &#0; and &#x00; fail while &#65; is read.
    EXPECT_FALSE(kw::valueFromXml("<plist><dict><key>a&#0;</key><string/></dict></plist>").has_value());
    EXPECT_FALSE(kw::valueFromXml("<plist><string>&#x00;</string></plist>").has_value());
    EXPECT_TRUE(kw::valueFromXml("<plist><string>&#65;</string></plist>").has_value());
}

// The reader takes plain text where it stands and decodes the rest; both ways must agree.
TEST(PlistXml, ReaderCaseTable)
{
    auto dict = [](std::initializer_list<std::pair<const std::string, Value>> entries) {
        return Value(Value::Dictionary(entries));
    };
    struct Row {
        const char* xml;
        std::optional<Value> expected;
    };
    // Notable rows: for a repeated key the last value wins; whitespace inside <false> and around
    // an <integer> is ignored, and "-0x10" reads as -16; the expected dictionary lists its keys in
    // another order than the XML, so equality does not depend on order of appearance; closing tags
    // must match exactly; an unknown entity or a bare "&" is refused; and "12x", which
    // integerValue would read as 12, is refused here.
    const Row rows[] = {
        { "<plist><string>plain</string></plist>", Value("plain") },
        { "<plist><string>a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos;</string></plist>", Value("a <b> & \"c\" 'd'") },
        { "<plist><string>&#x41;&#66;&#xe9;</string></plist>", Value("AB\xc3\xa9") },
        { "<plist><string>x<![CDATA[<&>]]>y</string></plist>", Value("x<&>y") },
        { "<plist><string>x<!-- note -->y</string></plist>", Value("xy") },
        { "<plist><string>spaced</string \n></plist>", Value("spaced") },
        { "<plist><string/></plist>", Value("") },
        { "<plist><string></string></plist>", Value("") },
        { "<plist><string attr=\"1\">x</string></plist>", Value("x") },
        { "<plist><dict><key>a&amp;b</key><integer>1</integer></dict></plist>",
          dict({ { "a&b", Value::integer(1) } }) },
        { "<plist><dict><key/><true/></dict></plist>", dict({ { "", Value::boolean(true) } }) },
        { "<plist><dict><key>k</key><string>1</string><key>k</key><string>2</string></dict></plist>",
          dict({ { "k", Value("2") } }) },
        { "<plist><dict><key>b</key><false> </false><key>a</key><integer> -0x10 </integer></dict></plist>",
          dict({ { "a", Value::integer(-16) }, { "b", Value::boolean(false) } }) },
        { "<plist><array><real>2.5</real><dict/><array/></array></plist>",
          Value(Value::Array { Value::real(2.5), Value(Value::Dictionary {}), Value(Value::Array {}) }) },
        { "<plist><data>AAEC/w==</data></plist>", Value(Value::Data { 0, 1, 2, 255 }) },
        { "<plist><date>2001-01-02T00:00:00Z</date></plist>", Value(Value::Date { 86400.0 }) },
        { "<plist><strings>x</strings></plist>", std::nullopt },
        { "<plist><string>x</stringy></plist>", std::nullopt },
        { "<plist><string>x</str></plist>", std::nullopt },
        { "<plist><string>a &bogus; b</string></plist>", std::nullopt },
        { "<plist><string>a & b</string></plist>", std::nullopt },
        { "<plist><true>x</true></plist>", std::nullopt },
        { "<plist><integer>12x</integer></plist>", std::nullopt },
        { "<plist><dict><string>x</string></dict></plist>", std::nullopt },
        { "<plist><dict><key>k</key></dict></plist>", std::nullopt },
        { "<plist><key>k</key></plist>", std::nullopt },
        { "<plist><string>unclosed</plist>", std::nullopt },
        { "<plist><array><string>x</string></plist>", std::nullopt },
    };
    for (const auto& r : rows) {
        // Each row compares the optional result itself, so a refused document must give no value
        // at all.
        EXPECT_EQ(kw::readXmlPropertyList(r.xml), r.expected) << r.xml;
    }
}

// 512 nested dictionaries are read and 513 are refused, whichever kind of value sits innermost, so
// the limit does not depend on how the leaf is parsed.
TEST(PlistXml, NestingDepthIsLimited)
{
    // Dictionaries nested levels deep, a string innermost.
    auto nested = [](int levels, const std::string& innermost) {
        std::string xml = "<plist>";
        for (int i = 0; i < levels; ++i) {
            xml += "<dict><key>k</key>";
        }
        xml += innermost;
        for (int i = 0; i < levels; ++i) {
            xml += "</dict>";
        }
        return xml + "</plist>";
    };
    for (const std::string innermost : { "<string>x</string>", "<integer>1</integer>", "<true/>" }) {
        EXPECT_TRUE(kw::readXmlPropertyList(nested(512, innermost)).has_value()) << innermost;
        EXPECT_FALSE(kw::readXmlPropertyList(nested(513, innermost)).has_value()) << innermost;
    }
}

// Keys come out sorted (EMPTY, LIST, NAME, TEXT) whatever order they were set in, nesting indents
// four spaces a level, arrays go in parentheses separated by commas, and a string is quoted only
// when it holds characters such as a space, a line feed or a quote, which are then escaped.
TEST(PlistText, QuotesWhereNeeded)
{
    Value doc;
    doc.set("NAME", Value("en0"));
    doc.set("TEXT", Value("a b\n\"c\""));
    doc.set("LIST", Value(Value::Array { Value::integer(1), Value("two") }));
    doc.set("EMPTY", Value(Value::Dictionary {}));
    EXPECT_EQ(kw::valueToTextForm(doc), "{\n"
                                        "    EMPTY = {};\n"
                                        "    LIST = (\n"
                                        "        1,\n"
                                        "        two\n"
                                        "    );\n"
                                        "    NAME = en0;\n"
                                        "    TEXT = \"a b\\n\\\"c\\\"\";\n"
                                        "}");
}

namespace {

// The document <dict><key>NAME</key><string>café</string></dict> in the encodings that other
// tools write property lists in.
std::string utf16(std::string_view ascii, bool bigEndian, bool mark)
{
    // Picks the byte-order mark for the chosen byte order, or none; each input byte then becomes a
    // two-byte unit with a zero high byte, which is right only because a Latin-1 byte equals its
    // code point.
    std::string out = mark ? (bigEndian ? "\xfe\xff" : "\xff\xfe") : "";
    for (const char c : ascii) {
        // Latin-1 letters stand for themselves in UTF-16.
        const auto u = static_cast<unsigned char>(c);
        out += bigEndian ? std::string { '\0', static_cast<char>(u) } : std::string { static_cast<char>(u), '\0' };
    }
    return out;
}

// é is the single Latin-1 byte 0xE9 here, so the body is correct as ISO-8859-1 and, once widened
// by utf16, as UTF-16, but not as UTF-8.
const std::string kLatin1Body = "<plist version=\"1.0\"><dict><key>NAME</key><string>caf\xe9</string></dict></plist>";

// Builds the same dictionary with libplist, with é in UTF-8, serialises it in the binary form and
// frees both the buffer and the node before returning the copied bytes.
std::string binaryDocument()
{
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "NAME", plist_new_string("caf\xc3\xa9"));
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bin, &length);
    std::string out(bin, length);
    plist_to_bin_free(bin);
    plist_free(dict);
    return out;
}

} // namespace

// Every row, whatever its encoding, byte order or mark, must read as the same dictionary holding
// "café" in UTF-8.
TEST(PlistXml, ReadsEveryEncodingAPropertyListComesIn)
{
    const std::string utf8Body =
        "<plist version=\"1.0\"><dict><key>NAME</key><string>caf\xc3\xa9</string></dict></plist>";
    const std::string latin1Declared = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n" + kLatin1Body;
    const std::string utf16Declared = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + kLatin1Body;
    struct Row {
        const char* what;
        std::string bytes;
    };
    const Row rows[] = {
        { "UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + utf8Body },
        { "UTF-8 without a declaration", utf8Body },
        { "UTF-8 with a byte-order mark", "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + utf8Body },
        { "ISO-8859-1", latin1Declared },
        { "ISO-8859-1 in single quotes", "<?xml version='1.0' encoding='iso-8859-1'?>" + kLatin1Body },
        { "UTF-16 big-endian with a mark", utf16(utf16Declared, true, true) },
        { "UTF-16 little-endian with a mark", utf16(utf16Declared, false, true) },
        { "UTF-16 big-endian without a mark", utf16(utf16Declared, true, false) },
        { "UTF-16 little-endian without a mark", utf16(utf16Declared, false, false) },
        { "binary", binaryDocument() },
    };
    const Value expected(Value::Dictionary { { "NAME", Value("caf\xc3\xa9") } });
    for (const auto& row : rows) {
        EXPECT_EQ(kw::valueFromPropertyList(row.bytes), std::optional<Value>(expected)) << row.what;
    }
    // A declared encoding that the text does not hold, or one nobody knows, is no document.
    EXPECT_FALSE(kw::valueFromXml("<?xml version=\"1.0\" encoding=\"no-such-encoding\"?>" + kLatin1Body).has_value());
    // The "bplist00" header alone is not enough; the rest must hold a binary property list.
    EXPECT_FALSE(kw::valueFromPropertyList("bplist00 and nothing more").has_value());
    // Replies over the message port are XML only.
    EXPECT_FALSE(kw::valueFromXml(binaryDocument()).has_value());
}

// 18446744073709551615 is UINT64_MAX, above the signed range, and 0xFFFFFFFFFFFFFFFF is the same
// value in hex; the written XML must keep it as those decimal digits and never wrap it to -1, and
// both dates, one of them in 2100, must come back to the second.
TEST(PlistXml, ValuesSurviveAWriteUnchanged)
{
    const auto read = kw::valueFromXml("<plist><dict>"
                                       "<key>max</key><integer>18446744073709551615</integer>"
                                       "<key>min</key><integer>-9223372036854775808</integer>"
                                       "<key>hex</key><integer>0xFFFFFFFFFFFFFFFF</integer>"
                                       "<key>when</key><date>2004-05-06T07:08:09Z</date>"
                                       "<key>far</key><date>2100-01-01T00:00:00Z</date>"
                                       "</dict></plist>");
    ASSERT_TRUE(read.has_value());
    const std::string xml = kw::valueToXml(*read);
    EXPECT_NE(xml.find("<integer>18446744073709551615</integer>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<integer>-9223372036854775808</integer>"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("<integer>-1</integer>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<date>2004-05-06T07:08:09Z</date>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<date>2100-01-01T00:00:00Z</date>"), std::string::npos) << xml;
    EXPECT_EQ(kw::valueFromXml(xml), read);
    // Numbers every reader takes the integer value of stay as large as they can.
    EXPECT_EQ(read->get("max")->integerValue(), INT64_MAX);
    EXPECT_EQ(read->get("max")->stringValue(), "18446744073709551615");

    // Reals that have no decimal form are read back too.
    for (const double d : { 1.0 / 0.0, -1.0 / 0.0, 0.1, -0.0, 1e300 }) {
        // Each value is written inside a one-element array and must read back equal; the
        // infinities need a written form other than digits, and 0.1 needs enough digits to give
        // back the same double.
        Value doc(Value::Array { Value::real(d) });
        const auto back = kw::valueFromXml(kw::valueToXml(doc));
        ASSERT_TRUE(back.has_value()) << d << kw::valueToXml(doc);
        EXPECT_EQ(back->array()->at(0).real(), d);
    }
}

// Control bytes, a lone 0xE9 that is not valid UTF-8, and the UTF-8 of the noncharacter U+FFFE
// serve as both key and value. Each output byte must be printable or a tab, line feed or carriage
// return, 0xE9 must not stand raw just before a tag, and the result must read again.
TEST(PlistXml, WritesOnlyTextXmlCanHold)
{
    // Text that XML cannot hold is never written raw: the document stays well-formed.
    for (const std::string& text :
         { std::string("a\x01z"), std::string("bell\x07"), std::string("caf\xe9"), std::string("\xef\xbf\xbe") }) {
        Value doc(Value::Dictionary { { text, Value(text) } });
        const std::string xml = kw::valueToXml(doc);
        for (const char c : xml) {
            const auto u = static_cast<unsigned char>(c);
            EXPECT_TRUE(u >= 0x20 || c == '\n' || c == '\t' || c == '\r') << int(u);
        }
        EXPECT_EQ(xml.find("\xe9<"), std::string::npos);
        EXPECT_TRUE(kw::valueFromXml(xml).has_value()) << xml;
    }
}

// Date seconds share the reference of the XML rows, where 86,400 is 2001-01-02; 105,520,089 prints
// as 2004-05-06 07:08:09 in UTC.
TEST(PlistText, DatesPrintAsDates)
{
    Value doc;
    doc.set("when", Value(Value::Date { 105520089.0 }));
    EXPECT_EQ(kw::valueToTextForm(doc), "{\n    when = \"2004-05-06 07:08:09 +0000\";\n}");
}

TEST(PlistText, EscapesEveryControlCharacter)
{
    // C0, DEL and the C1 controls (which terminals also obey) are written as escapes.
    const std::string text = kw::valueToTextForm(Value("a\x1b[2Jb\x7f\xc2\x9b"
                                                       "31mc"));
    // ESC becomes \033 and DEL \177, and each byte of the UTF-8 C1 control 0xC2 0x9B is escaped in
    // octal as \302\233; the literal is split so that the hex escape \x9b does not swallow the hex
    // digits "31" after it.
    EXPECT_EQ(text, "\"a\\033[2Jb\\177\\302\\23331mc\"");
}

namespace {

// A binary property list made by hand from its objects' bytes (one-byte offsets and
// references, the first object on top), so that tests can hold what no writer would make.
std::string binaryFromObjects(const std::vector<std::string>& objects, unsigned top = 0)
{
    // Objects follow the 8-byte header, then a table of one-byte offsets, then the 32-byte
    // trailer, so the objects together must stay under 256 bytes. In the trailer the object count,
    // top object and table position are 8-byte big-endian fields ending at bytes 15, 23 and 31, so
    // setting only their last byte holds values up to 255.
    std::string out = "bplist00";
    std::string table;
    for (const auto& object : objects) {
        // An object's offset counts from the start of the file, header included, so the first
        // object is at 8.
        table += static_cast<char>(out.size());
        out += object;
    }
    const size_t tableAt = out.size();
    out += table;
    std::string trailer(32, '\0');
    trailer[6] = 1; // offset size
    trailer[7] = 1; // reference size
    trailer[15] = static_cast<char>(objects.size());
    trailer[23] = static_cast<char>(top);
    trailer[31] = static_cast<char>(tableAt);
    return out + trailer;
}

// Marks an ASCII string with 0x50 and its length in the low four bits, so "A" becomes 0x51
// followed by 'A'; valid only for lengths up to 14, since 15 gives 0x5f, which the rows use for a
// length that follows the marker.
std::string ascii(std::string_view text)
{
    return static_cast<char>(0x50 | text.size()) + std::string(text);
}

} // namespace

TEST(PlistBinary, ReadsWhatIsSoundAndRefusesWhatIsNot)
{
    using namespace std::string_literals;
    const std::string dictAB = "\xd1\x01\x02"s; // { object 1 = object 2 }
    // Thirty arrays, each holding the next one twice: a billion values from a few bytes.
    std::vector<std::string> doubling;
    // Object i is a two-element array referring twice to object i + 1, and object 30 is a one-byte
    // leaf; expanded, the top array would hold 2^30, about 1.07 billion, leaves, which the reader
    // must refuse as too large instead of building.
    for (unsigned i = 0; i < 30; ++i) {
        doubling.push_back("\xa2"s + static_cast<char>(i + 1) + static_cast<char>(i + 1));
    }
    doubling.push_back("\x08"s);
    struct Row {
        const char* what;
        std::string bytes;
        std::optional<Value> expected; // none: refused, with problem holding refusedFor
        const char* refusedFor;
    };
    const Row rows[] = {
        { "an ASCII key and string", binaryFromObjects({ dictAB, ascii("A"), ascii("b") }),
          Value(Value::Dictionary { { "A", Value("b") } }), "" },
        { "a UTF-16 string", binaryFromObjects({ dictAB, ascii("A"), "\x64\x00\x63\x00\x61\x00\x66\x00\xe9"s }),
          Value(Value::Dictionary { { "A", Value("caf\xc3\xa9") } }), "" },
        { "a UTF-16 surrogate pair", binaryFromObjects({ "\x62\xd8\x3d\xde\x00"s }), Value("\xf0\x9f\x98\x80"), "" },
        { "data with its length after the marker",
          binaryFromObjects({ "\x4f\x10\x03"s + "xyz" }), Value(Value::Data { 'x', 'y', 'z' }), "" },
        { "an unsigned integer above the signed range",
          binaryFromObjects({ "\x14"s + std::string(8, '\0') + "\xff\xff\xff\xff\xff\xff\xff\xff"s }),
          Value::unsignedInteger(UINT64_MAX), "" },
        { "an eight-byte negative integer", binaryFromObjects({ "\x13\xff\xff\xff\xff\xff\xff\xff\xfe"s }),
          Value::integer(-2), "" },
        { "a NUL in an ASCII string", binaryFromObjects({ dictAB, ascii("A"), ascii("De\0fault"s) }), std::nullopt,
          "NUL" },
        { "a NUL in a UTF-16 string", binaryFromObjects({ dictAB, ascii("A"), "\x62\x00\x61\x00\x00"s }),
          std::nullopt, "NUL" },
        { "a NUL in a key", binaryFromObjects({ dictAB, ascii("A\0B"s), ascii("b") }), std::nullopt, "NUL" },
        { "an unpaired surrogate", binaryFromObjects({ "\x61\xd8\x3d"s }), std::nullopt, "UTF-16" },
        { "a key that is no string", binaryFromObjects({ dictAB, "\x10\x01"s, ascii("b") }), std::nullopt,
          "no string" },
        { "an array that holds itself", binaryFromObjects({ "\xa1\x00"s }), std::nullopt, "holds itself" },
        { "a reference past the objects", binaryFromObjects({ "\xa1\x07"s }), std::nullopt, "not there" },
        { "a string longer than the file", binaryFromObjects({ "\x5f\x10\x7f"s + "abc" }), std::nullopt,
          "runs past" },
        { "values shared into a billion", binaryFromObjects(doubling), std::nullopt, "too large" },
        { "a set", binaryFromObjects({ "\xc0"s }), std::nullopt, "type" },
        { "a trailer without objects", binaryFromObjects({}), std::nullopt, "trailer" },
        { "no trailer at all", "bplist00\x08"s, std::nullopt, "no binary property list" },
    };
    for (const auto& row : rows) {
        std::string problem;
        // When the reader refuses, it writes its reason into problem, and each refused row's
        // fragment is looked for in that text.
        const auto value = kw::valueFromPropertyList(row.bytes, &problem);
        EXPECT_EQ(value, row.expected) << row.what;
        if (!row.expected) {
            EXPECT_NE(problem.find(row.refusedFor), std::string::npos) << row.what << ": " << problem;
        }
    }
}

// Whatever the earlier reader of the binary form read (it wrote the binary form here), the
// reader reads the same: every type, nested, from the XML of the same values.
TEST(PlistBinary, ReadsWhatAWriterOfTheBinaryFormWrote)
{
    // The document holds integers of growing size (300 is over one byte, 70,000 over two,
    // 5,000,000,000 over four), a negative one, non-ASCII text, and a 300-character string, longer
    // than the 255 a one-byte length can hold.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>ARRAY</key><array><string>one</string><string>caf\xc3\xa9 \xe2\x82\xac</string><integer>-7</integer>"
        "<integer>300</integer><integer>70000</integer><integer>5000000000</integer></array>"
        "<key>DATA</key><data>AAECAwQ=</data><key>DATE</key><date>2004-05-06T07:08:09Z</date>"
        "<key>NESTED</key><dict><key>EMPTY</key><dict/><key>NONE</key><array/></dict>"
        "<key>REAL</key><real>2.5</real><key>TRUE</key><true/><key>FALSE</key><false/>"
        "<key>LONG</key><string>" + std::string(300, 'x') + "</string>"
        "</dict></plist>\n";
    // libplist parses the XML and writes its binary form; the node must exist before it can be
    // written.
    plist_t node = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
    ASSERT_NE(node, nullptr);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bin, &length);
    const std::string binary(bin, length);
    plist_to_bin_free(bin);
    plist_free(node);
    std::string problem;
    // The binary reader's result must equal what the XML reader makes of the same text.
    const auto value = kw::valueFromPropertyList(binary, &problem);
    ASSERT_TRUE(value.has_value()) << problem;
    EXPECT_EQ(*value, *kw::valueFromXml(xml));
}
