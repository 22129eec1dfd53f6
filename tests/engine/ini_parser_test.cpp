// The INI parser: each syntax element as the callbacks it gives, syntax
// errors with their text and line, the scanner line seen from a callback,
// file handles, bad input, and release of everything on every exit.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "constants.h"
#include "engine_fixture.h"
#include "ini_parser.h"
#include "stderr_capture.h"
#include "values.h"

namespace {

// What the callback saw, one line per call:
//   E key="value"     an entry        E key        an entry without a value
//   S "name"          a section
//   P key[]="value"   a pop entry     P key["offset"]="value"
// With lines on, each line ends in " @N", N the scanner line minus 1.
struct Recording {
  // One growing string keeps the calls in order, so a single comparison checks their number, kind,
  // order and text together.
  std::string out;
  bool lines = false;
};

// The length comes from the value rather than from the zero at its end, so a NUL byte inside a key
// survives into the recording; the NUL byte test relies on this. z must not be null: callers test
// the optional arguments first.
std::string text_of(const zval *z) {
  EXPECT_EQ(Z_TYPE_P(z), IS_STRING);
  EXPECT_EQ(Z_STRVAL_P(z)[Z_STRLEN_P(z)], '\0') << "the text ends in its zero";
  return std::string(Z_STRVAL_P(z), Z_STRLEN_P(z));
}

// arg has to be the address of a Recording, because it is cast without a check. The expectations
// on the unused arguments run inside the parse, so a stray argument is recorded as a failure while
// the other calls still go through.
void record(zval *arg1, zval *arg2, zval *arg3, int type, void *arg, void ***tsrm_ls) {
  Recording *r = static_cast<Recording *>(arg);
  std::string e;
  switch (type) {
    case ZEND_INI_PARSER_ENTRY:
      EXPECT_EQ(arg3, nullptr);
      // A null arg2 is a key without '='. A key with '=' and nothing after it has an empty string
      // instead, so "flag" is recorded as E flag and "c=" as E c="".
      e = "E " + text_of(arg1) + (arg2 ? "=\"" + text_of(arg2) + "\"" : "");
      break;
    case ZEND_INI_PARSER_SECTION:
      EXPECT_EQ(arg2, nullptr);
      EXPECT_EQ(arg3, nullptr);
      e = "S \"" + text_of(arg1) + "\"";
      break;
    case ZEND_INI_PARSER_POP_ENTRY:
      // A null offset would be written as P a[], an empty one as P a[""]. The tables expect the
      // second form for "a[] = x", which pins down that the parser hands over an empty string
      // there.
      e = "P " + text_of(arg1) + "[" + (arg3 ? "\"" + text_of(arg3) + "\"" : "") + "]=\"" +
          text_of(arg2) + "\"";
      break;
    default:
      ADD_FAILURE() << "callback type " << type;
  }
  // The scanner has normally read the statement's line end by the time of the call and stands one
  // line further on. For "a = 1\n" it says 2, which is recorded as @1. A last statement without a
  // line end therefore shows one less than its own line.
  if (r->lines) e += " @" + std::to_string(zend_ini_scanner_get_lineno(tsrm_ls) - 1);
  r->out += e + "\n";
}

void set_env(const char *name, const char *value) {
#ifdef _WIN32
  // On Windows an empty value removes the variable, so a null value unsets it here just as
  // unsetenv does in the other branch.
  _putenv_s(name, value ? value : "");
#else
  if (value) {
    // The 1 overwrites a value that is already set, so the tests don't depend on the environment
    // they are started in.
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

// A file in the test's temporary folder holding exactly these bytes.
std::string write_file(const std::string &name, const std::string &bytes) {
  // TempDir ends in a path separator, so the name can be appended directly. A later call with the
  // same name overwrites the file.
  std::string path = ::testing::TempDir() + name;
  // Binary mode keeps the bytes as given. Text mode on Windows would write "\n" as "\r\n" and
  // change what the line end tests feed to the scanner.
  FILE *f = fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr) << path;
  // The expectation above doesn't end the function, so this check keeps a failed open from passing
  // a null stream to fwrite.
  if (f) {
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  return path;
}

// The fixture's helpers run a parse with record as the callback and collect what the engine
// reported. Because warnings() empties the list of reports, each test can check one parse at a
// time by calling it straight after.
class IniParserTest : public EngineTest {
 protected:
  // Parses text in the given mode and returns the callbacks; *result gets
  // the parser's result.
  std::string parse(const std::string &text, int mode = ZEND_INI_SCANNER_NORMAL,
                    int *result = nullptr, bool lines = false) {
    Recording r;
    r.lines = lines;
    // The parser takes a writable char pointer, so it gets a copy and the caller's text stays as
    // it was. No length is passed: the text ends at its first zero byte, which is why the tests
    // with NUL bytes go through files.
    std::string copy = text;
    int rc = zend_parse_ini_string(copy.data(), 0, mode, record, &r, tsrm_ls);
    if (result) *result = rc;
    return r.out;
  }

  // Each call takes the reports gathered since the last one and leaves none behind. It adds a line
  // end to every message, so an engine message that already ends in one shows up as two, the
  // "\n\n" in the expected texts.
  std::string warnings() {
    std::string out;
    for (const Report &r : reports()) {
      EXPECT_EQ(r.type, E_WARNING);
      out += r.message + "\n";
    }
    return out;
  }

  // Opens path as a stream handle, the way a module hands a file over.
  zend_file_handle stream_handle(const std::string &path) {
    zend_file_handle fh;
    // Zeroing also clears free_filename, so the name stays owned by the fixture and the parser
    // doesn't try to free it. The stream is different: the parser closes it and sets the pointer
    // to null.
    memset(&fh, 0, sizeof fh);
    fh.type = ZEND_HANDLE_FP;
    fh.filename = path_copy(path);
    fh.handle.fp = fopen(path.c_str(), "r");
    EXPECT_NE(fh.handle.fp, nullptr) << path;
    return fh;
  }

  // The handle holds a bare pointer, so the string behind it must outlive the parse. Use the
  // result before adding another path, since push_back may move the stored strings.
  const char *path_copy(const std::string &path) {
    paths_.push_back(path);
    return paths_.back().c_str();
  }

 private:
  std::vector<std::string> paths_;
};

// One text with the exact recording it must give. The first field names the case in a failure
// message and has no part in the parse.
struct SyntaxCase {
  const char *what;
  const char *text;
  const char *callbacks;
};

// Operators share one precedence and group from the left: "1 | 2 & 2" is (1 | 2) & 2 = 3 & 2 = 2,
// where C's rules would give 3. In "(1 | 2) & ~2" the parentheses give 3, and clearing bit 2
// leaves 1. A text operand counts by its leading digits, so "12px" & 15 is 12. On the 64-bit long
// side 99999999999 loses 23 times 2^32 and becomes 1215752191.
const SyntaxCase kSyntaxCases[] = {
    {"plain entry", "a = 1", "E a=\"1\"\n"},
    {"comments, blank and indented lines",
     "; first\n\n   ; indented\na = 1 ; after the value\n\t\nb=2", "E a=\"1\"\nE b=\"2\"\n"},
    {"key and bare value trimmed, inner blanks kept", "  key   name  =   some   value  \n",
     "E key   name=\"some   value\"\n"},
    {"dotted key, path-like value", "vorel.ini_path = /srv/a-b/c.d:80?x",
     "E vorel.ini_path=\"/srv/a-b/c.d:80?x\"\n"},
    {"key without '='", "flag\nother ; comment", "E flag\nE other\n"},
    {"key with '=' and nothing after it", "a =\nb = ; comment\nc=", "E a=\"\"\nE b=\"\"\nE c=\"\"\n"},
    {"sections, their names as written", "[first]\n[  spaced name ]\n[]\n",
     "S \"first\"\nS \"  spaced name \"\nS \"\"\n"},
    {"section and entry on one line", "[s] a = 1", "S \"s\"\nE a=\"1\"\n"},
    {"quoted section name: blanks after a closing double quote dropped", "[\"a;b\" 'c']",
     "S \"a;bc\"\n"},
    {"an indented '[' starts an offset of an empty key", "  [sec] = 1", "P [\"sec\"]=\"1\"\n"},
    {"pop entries", "a[] = x\na[k] = y\na[ two words ] = z\na[\"\"] = w\na[ ] = v",
     "P a[\"\"]=\"x\"\nP a[\"k\"]=\"y\"\nP a[\"two words \"]=\"z\"\nP a[\"\"]=\"w\"\nP a[\"\"]=\"v\"\n"},
    {"double quotes: escapes, ';' and '=' inside, other backslashes kept",
     "a = \"say \\\"hi\\\" \\\\ back\\slash\\n; x = y\"",
     "E a=\"say \"hi\" \\ back\\slash\\n; x = y\"\n"},
    {"single quotes as they stand", "a = 'it \\\" ${VOREL_INI_TEST} ; = !'",
     "E a=\"it \\\" ${VOREL_INI_TEST} ; = !\"\n"},
    {"quoted text over two lines", "a = \"one\ntwo\"\nb = 'x\ny'",
     "E a=\"one\ntwo\"\nE b=\"x\ny\"\n"},
    {"environment variables", "a = \"<${VOREL_INI_TEST}>\"\nb = ${VOREL_INI_TEST}/x\nc = \"${VOREL_INI_UNSET}\"",
     "E a=\"<hello world>\"\nE b=\"hello world/x\"\nE c=\"\"\n"},
    {"a lone '$' is text", "a = $5 and $x", "E a=\"$5 and $x\"\n"},
    {"true words", "a = On\nb = YES\nc = true ; comment", "E a=\"1\"\nE b=\"1\"\nE c=\"1\"\n"},
    {"false words", "a = off\nb = No\nc = FALSE\nd = none\ne = Null",
     "E a=\"\"\nE b=\"\"\nE c=\"\"\nE d=\"\"\nE e=\"\"\n"},
    {"words only as a whole word", "a = yesterday\nb = \"on\"\nc = true1",
     "E a=\"yesterday\"\nE b=\"on\"\nE c=\"true1\"\n"},
    {"parts side by side: blanks around double quotes dropped, others kept",
     "a = foo \"bar\" 'baz'\nb = \"x\"\"y\"'z'\nc = x 'y'  z",
     "E a=\"foobarbaz\"\nE b=\"xyz\"\nE c=\"x y  z\"\n"},
    {"binary operators", "a = 1 | 6\nb = 12&10\nc = 5 ^ 1", "E a=\"7\"\nE b=\"8\"\nE c=\"4\"\n"},
    {"prefix operators", "a = ~0\nb = !0\nc = !5\nd = ~~7\ne = !!9",
     "E a=\"-1\"\nE b=\"1\"\nE c=\"0\"\nE d=\"7\"\nE e=\"1\"\n"},
    {"one precedence, from the left", "a = 1 | 2 & 2", "E a=\"2\"\n"},
    {"parentheses", "a = (1 | 2) & ~2\nb = ((4))\nc = (text)", "E a=\"1\"\nE b=\"4\"\nE c=\"text\"\n"},
    {"text operands count by their leading digits", "a = abc | 3\nb = \"12px\" & 15\nc = -3 | 0",
     "E a=\"3\"\nE b=\"12\"\nE c=\"-3\"\n"},
#ifdef _WIN32
    // The C library reads operands into a long: 32 bits on the target, which
    // clamps, and 64 bits elsewhere, cut to the low 32 bits of an int.
    {"integer operands as the C library's atoi reads them", "a = 99999999999 | 0\nb = -99999999999 | 0",
     "E a=\"2147483647\"\nE b=\"-2147483648\"\n"},
#else
    {"integer operands as the C library's atoi reads them", "a = 99999999999 | 0\nb = -99999999999 | 0",
     "E a=\"1215752191\"\nE b=\"-1215752191\"\n"},
#endif
    {"pop entry with an empty value at the end of the text", "k[x] =", "P k[\"x\"]=\"\"\n"},
    {"a byte-order mark at the start is skipped", "\xef\xbb\xbf" "a = 1", "E a=\"1\"\n"},
    {"dollars take the longest way through", "a = $\\$\"", "E a=\"$\\$\"\"\n"},
    {"\\$ in double quotes is a dollar", "a = \"x\\$y\"", "E a=\"x$y\"\n"},
    {"empty text", "", ""},
    {"only comments, no line end", "; nothing here", ""},
};

}  // namespace

TEST_F(IniParserTest, EachSyntaxElementGivesItsCallbacks) {
  set_env("VOREL_INI_TEST", "hello world");
  // The variable must really be absent, since its case expects "${VOREL_INI_UNSET}" to become an
  // empty value without a warning.
  set_env("VOREL_INI_UNSET", nullptr);
  for (const SyntaxCase &c : kSyntaxCases) {
    // The result starts as the opposite of what is expected, so a parse that left it alone would
    // fail the check below.
    int result = FAILURE;
    EXPECT_EQ(parse(c.text, ZEND_INI_SCANNER_NORMAL, &result), c.callbacks) << c.what;
    EXPECT_EQ(result, SUCCESS) << c.what;
    // Checking inside the loop also empties the reports, so a warning is blamed on the case that
    // raised it and not on a later one.
    EXPECT_EQ(warnings(), "") << c.what;
  }
}

// The callbacks field matters as much as the message: it fixes which statements have already taken
// effect when the parse gives up.
struct ErrorCase {
  const char *what;
  const char *text;
  const char *callbacks;  // delivered before the error
  const char *warning;
};

const ErrorCase kErrorCases[] = {
    {"'=' in a bare value", "a = 1\nb = c=d\nz = 9", "E a=\"1\"\nE b=\"c\"\n",
     "syntax error, unexpected '=' in Unknown on line 2"},
    {"'!' after text", "a = hello!", "E a=\"hello\"\n", "syntax error, unexpected '!' in Unknown on line 1"},
    {"line starting with '='", "\n= 1", "", "syntax error, unexpected '=' in Unknown on line 2"},
    {"quoted key", "a = 1\n\"k\" = 2", "E a=\"1\"\n",
     "syntax error, unexpected '\"' in Unknown on line 2"},
    {"a boolean word as a key", "on = 1", "", "syntax error, unexpected BOOL_TRUE in Unknown on line 1"},
    {"a boolean word followed by another word", "a = yes please", "E a=\"1\"\n",
     "syntax error, unexpected TC_CONSTANT in Unknown on line 1"},
    {"two boolean words", "a = on off", "E a=\"1\"\n",
     "syntax error, unexpected BOOL_FALSE in Unknown on line 1"},
    {"a boolean word in capitals is the word, not a constant", "a = on FALSE", "E a=\"1\"\n",
     "syntax error, unexpected BOOL_FALSE in Unknown on line 1"},
    {"an indented section header", "  [sec]\nb = 1", "",
     "syntax error, unexpected END_OF_LINE, expecting '=' in Unknown on line 2"},
    {"'[' without ']' at a line end", "[sec\na = 1", "",
     "syntax error, unexpected end of file, expecting ']' in Unknown on line 1"},
    {"'[' without ']' at the end of the text", "a = 1\n[sec", "E a=\"1\"\n",
     "syntax error, unexpected end of file, expecting ']' in Unknown on line 2"},
    {"unterminated double quote", "a = \"open\nstill open", "",
     "syntax error, unexpected end of file, expecting TC_DOLLAR_CURLY or TC_QUOTED_STRING or '\"' in Unknown on line 2"},
    {"unterminated single quote", "a = 'open", "",
     "syntax error, unexpected end of file in Unknown on line 1"},
    {"unterminated variable", "a = ${HOME", "",
     "syntax error, unexpected end of file, expecting TC_VARNAME in Unknown on line 1"},
    {"variable cut by a quote", "a = \"${HOME\"", "",
     "syntax error, unexpected end of file, expecting '}' in Unknown on line 1"},
    {"pop entry without '='", "a[]\n", "",
     "syntax error, unexpected END_OF_LINE, expecting '=' in Unknown on line 2"},
    {"text between ']' and '='", "a[x] y = 1", "",
     "syntax error, unexpected TC_LABEL, expecting '=' in Unknown on line 1"},
    {"unclosed parenthesis", "a = (1 | 2", "",
     "syntax error, unexpected END_OF_LINE, expecting '^' or '|' or '&' or ')' in Unknown on line 1"},
    {"unopened parenthesis", "a = 1 )", "E a=\"1 \"\n", "syntax error, unexpected ')' in Unknown on line 1"},
    {"operator without operands", "a = |", "", "syntax error, unexpected '|' in Unknown on line 1"},
    {"operator without its right operand", "a = 1 &\n", "",
     "syntax error, unexpected END_OF_LINE in Unknown on line 2"},
    {"prefix operator at the end", "a = ~", "", "syntax error, unexpected END_OF_LINE in Unknown on line 1"},
    {"text ending after an operator", "k = 1 |", "", "syntax error, unexpected END_OF_LINE in Unknown on line 1"},
    {"text ending after '['", "k[", "", "syntax error, unexpected end of file, expecting ']' in Unknown on line 1"},
    {"text ending inside an offset", "k[x", "", "syntax error, unexpected end of file, expecting ']' in Unknown on line 1"},
    {"text ending after an offset", "k[x]", "", "syntax error, unexpected end of file, expecting '=' in Unknown on line 1"},
    {"text ending after a section's '['", "[", "", "syntax error, unexpected end of file, expecting ']' in Unknown on line 1"},
    {"text ending inside parentheses", "k = ~(", "", "syntax error, unexpected END_OF_LINE in Unknown on line 1"},
    {"text ending after a backslash in quotes", "k = \"\\", "",
     "syntax error, unexpected end of file, expecting TC_DOLLAR_CURLY or TC_QUOTED_STRING or '\"' in Unknown on line 1"},
    {"text ending after '${'", "k = ${", "", "syntax error, unexpected end of file, expecting TC_VARNAME in Unknown on line 1"},
    {"operator where a key starts", "a = 1\n& = 2", "E a=\"1\"\n",
     "syntax error, unexpected '&' in Unknown on line 2"},
    {"control byte where '=' belongs", "a[x]\x01 = 2", "",
     "syntax error, unexpected TC_LABEL, expecting '=' in Unknown on line 1"},
};

// Each text must fail with one warning and keep the entries before the error. Entries after it,
// such as "z = 9" in the first case, must not appear.
TEST_F(IniParserTest, SyntaxErrorIsReportedWithLineAndStopsAfterEarlierEntries) {
  for (const ErrorCase &c : kErrorCases) {
    int result = SUCCESS;
    EXPECT_EQ(parse(c.text, ZEND_INI_SCANNER_NORMAL, &result), c.callbacks) << c.what;
    EXPECT_EQ(result, FAILURE) << c.what;
    // The engine's message ends in a line end of its own.
    EXPECT_EQ(warnings(), std::string(c.warning) + "\n\n") << c.what;
  }
}

// Both '(' and '~' open a level of nesting and both count towards the limit of 64. With 100000 of
// them the parser has to stop by counting, long before the end of the text, and deliver no entry.
TEST_F(IniParserTest, DeepNestingIsASyntaxErrorNotAStackOverflow) {
  int result = SUCCESS;
  EXPECT_EQ(parse("a = " + std::string(100000, '(') + "1", ZEND_INI_SCANNER_NORMAL, &result), "");
  EXPECT_EQ(result, FAILURE);
  EXPECT_EQ(warnings(),
            "syntax error, unexpected '(' nested deeper than 64 levels in Unknown on line 1\n\n");
  EXPECT_EQ(parse("a = " + std::string(100000, '~') + "1", ZEND_INI_SCANNER_NORMAL, &result), "");
  EXPECT_EQ(warnings(),
            "syntax error, unexpected '~' nested deeper than 64 levels in Unknown on line 1\n\n");
  // 60 levels lie under the limit, so the value comes out as if the parentheses weren't there.
  // This keeps the limit from being met by refusing all deep nesting.
  EXPECT_EQ(parse("a = " + std::string(60, '(') + "5" + std::string(60, ')')), "E a=\"5\"\n");
}

// The line a callback sees is that of the last token read: the line after
// the statement once its line end has been read, the statement's own line
// when the text ends without one; the same with every kind of line end.
TEST_F(IniParserTest, LineDuringCallbackIsTheLineOfTheLastTokenRead) {
  for (const char *eol : {"\n", "\r\n", "\r"}) {
    const std::string e = eol;
    // The text has nine lines: a on 1, b on 4, the section on 5, the quoted value on 6 and 7, flag
    // on 8 and d[] on 9. "\r\n" must count as one line end, or the numbers would run ahead of
    // those for "\n" and "\r".
    const std::string text = "a = 1" + e + e + "; c" + e + "b = 2 ; x" + e + "[s]" + e +
                             "c = \"multi" + e + "line\"" + e + "flag" + e + "d[] = 4";
    // The line end inside the quoted value stands as written.
    const std::string expected = "E a=\"1\" @1\nE b=\"2\" @4\nS \"s\" @5\nE c=\"multi" + e +
                                 "line\" @7\nE flag @8\nP d[\"\"]=\"4\" @";
    EXPECT_EQ(parse(text, ZEND_INI_SCANNER_NORMAL, nullptr, true), expected + "8\n")
        << "no final line end";
    EXPECT_EQ(parse(text + e, ZEND_INI_SCANNER_NORMAL, nullptr, true), expected + "9\n");
  }
  EXPECT_EQ(zend_ini_scanner_get_lineno(tsrm_ls), 0) << "no parse runs";
  EXPECT_EQ(warnings(), "");
}

TEST_F(IniParserTest, BareWordsNamingConstantsGiveTheirValues) {
  zend_constant c;
  const struct {
    const char *name;
    long lval;
    const char *sval;
  } defs[] = {{"VOREL_T_FOUR", 4, nullptr}, {"VOREL_T_BIT", 16, nullptr}, {"VOREL_T_NAME", 0, "vorel"}};
  for (const auto &d : defs) {
    memset(&c, 0, sizeof c);
    if (d.sval) {
      // The constant's value points at this copy, so it must not be freed or reused after
      // registration.
      ZVAL_STRINGL_OWNED(&c.value, estrndup(d.sval, strlen(d.sval)), (int)strlen(d.sval));
    } else {
      ZVAL_LONG(&c.value, d.lval);
    }
    // CONST_CS makes the name depend on letter case. That is why vorel_t_four below stays plain
    // text while VOREL_T_FOUR gives 4.
    c.flags = CONST_CS;
    c.name = zend_strndup(d.name, strlen(d.name));
    // The engine counts the zero at the end of a constant's name, hence the 1 on top of strlen.
    // Without it the lookup from the parser would not match the name.
    c.name_len = strlen(d.name) + 1;
    c.module_number = PHP_USER_CONSTANT;
    ASSERT_EQ(zend_register_constant(&c, tsrm_ls), SUCCESS) << d.name;
  }
  // Constants work as operands: 4 | 16 | 1 is 21, and ~4 & 7 is 3. E_ALL & ~E_NOTICE is 32767
  // without the bit 8, which is 32759. A name is looked up only as a whole bare word, so the
  // quoted one and VOREL_T_FOUR/x stay text, as does the undefined name.
  EXPECT_EQ(parse("a = VOREL_T_FOUR\n"
                  "b = VOREL_T_FOUR | VOREL_T_BIT | 1\n"
                  "c = ~VOREL_T_FOUR & 7\n"
                  "d = VOREL_T_NAME rocks\n"
                  "e = \"VOREL_T_NAME\"\n"
                  "f = vorel_t_four\n"
                  "g = VOREL_T_FOUR/x\n"
                  "h = VOREL_T_UNDEFINED\n"
                  "i[true] = VOREL_T_NAME\n"  // the engine's TRUE, in any letter case
                  "j = E_ALL & ~E_NOTICE\n"),
            "E a=\"4\"\nE b=\"21\"\nE c=\"3\"\nE d=\"vorel rocks\"\nE e=\"VOREL_T_NAME\"\n"
            "E f=\"vorel_t_four\"\nE g=\"VOREL_T_FOUR/x\"\nE h=\"VOREL_T_UNDEFINED\"\n"
            "P i[\"1\"]=\"vorel\"\nE j=\"32759\"\n");
  EXPECT_EQ(warnings(), "");
  // The constants were registered by hand, so the test also has to end their request here.
  zend_constants_request_end(tsrm_ls);
}

TEST_F(IniParserTest, RawModeTakesValuesAsTheyStand) {
  set_env("VOREL_INI_TEST", "hello world");
  // Variables, escapes, operators and boolean words stay text, while sections, offsets and
  // comments keep their meaning. The value is cut at the ';' and the blank before it stays, as in
  // "'q' ". Single quotes stay too. In b the ';' lies inside the double quotes and so doesn't
  // start a comment.
  EXPECT_EQ(parse("a = foo \"bar\" ${VOREL_INI_TEST} ; comment\n"
                  "b = \"x ; y \\\\ \"\n"
                  "c = on\n"
                  "d = 1 | 2\n"
                  "e = 'q' ; c\n"
                  "[sec]\n"
                  "f[] = ~x\n"
                  "g =\n",
                  ZEND_INI_SCANNER_RAW),
            "E a=\"foo \"bar\" ${VOREL_INI_TEST} \"\nE b=\"x ; y \\\\ \"\nE c=\"on\"\n"
            "E d=\"1 | 2\"\nE e=\"'q' \"\nS \"sec\"\nP f[\"\"]=\"~x\"\nE g=\"\"\n");
  // Double quotes are dropped only around the whole rest of the line.
  EXPECT_EQ(parse("a = \"x\" y", ZEND_INI_SCANNER_RAW), "E a=\"\"x\" y\"\n");
  int result = SUCCESS;
  // Raw mode changes how values are read, not the grammar around them: an open '[' gives the same
  // error and line as in normal mode.
  EXPECT_EQ(parse("[sec\na = 1", ZEND_INI_SCANNER_RAW, &result), "");
  EXPECT_EQ(result, FAILURE);
  EXPECT_EQ(warnings(), "syntax error, unexpected end of file, expecting ']' in Unknown on line 1\n\n");
}

TEST_F(IniParserTest, FileHandleIsReadClosedAndNamedInErrors) {
  std::string path = write_file("ini_good.ini", "; settings\nint PORT = 80\nstr NAME = \"x\"\n");
  zend_file_handle fh = stream_handle(path);
  Recording r;
  r.lines = true;
  EXPECT_EQ(zend_parse_ini_file(&fh, 0, ZEND_INI_SCANNER_NORMAL, record, &r, tsrm_ls), SUCCESS);
  EXPECT_EQ(r.out, "E int PORT=\"80\" @2\nE str NAME=\"x\" @3\n");
  EXPECT_EQ(fh.handle.fp, nullptr) << "the parser closes the stream";

  std::string bad = write_file("ini_bad.ini", "a = 1\r\nb = 2\r\nc = (\r\nd = 4\r\n");
  // The handle can be filled anew because the first parse has closed its stream.
  fh = stream_handle(bad);
  r.out.clear();
  EXPECT_EQ(zend_parse_ini_file(&fh, 0, ZEND_INI_SCANNER_NORMAL, record, &r, tsrm_ls), FAILURE);
  EXPECT_EQ(r.out, "E a=\"1\" @1\nE b=\"2\" @2\n");
  EXPECT_EQ(fh.handle.fp, nullptr);
  EXPECT_EQ(warnings(), "syntax error, unexpected END_OF_LINE in " + bad + " on line 4\n\n");
}

// With unbuffered errors a syntax error is the line "PHP:  MESSAGE" on
// standard error, and no report.
TEST_F(IniParserTest, UnbufferedErrorsGoToStandardError) {
  std::string bad = write_file("ini_unbuffered.ini", "a = 1\nb = c = d\n");
  zend_file_handle fh = stream_handle(bad);
  Recording r;
  StderrCapture capture(write_file("ini_stderr.txt", ""));
  // The second argument turns on unbuffered errors. The capture has to be running before this call
  // and stopped right after it, so that the text holds just what the parse wrote.
  int result = zend_parse_ini_file(&fh, 1, ZEND_INI_SCANNER_NORMAL, record, &r, tsrm_ls);
  std::string text = capture.stop();
  EXPECT_EQ(result, FAILURE);
  // The blank before the second '=' belongs to the bare value, so it is "c " here, while "c=d" in
  // the table of errors gives "c".
  EXPECT_EQ(r.out, "E a=\"1\"\nE b=\"c \"\n");
  EXPECT_EQ(warnings(), "");
  EXPECT_EQ(text, "PHP:  syntax error, unexpected '=' in " + bad + " on line 2\n");
}

TEST_F(IniParserTest, FileNameHandleIsOpenedByTheParser) {
  std::string path = write_file("ini_named.ini", "a = 1");
  zend_file_handle fh;
  memset(&fh, 0, sizeof fh);
  fh.type = ZEND_HANDLE_FILENAME;
  // With free_filename set the parser frees the name, so it must come from the engine's own
  // allocator. A literal or a std::string's buffer would not do.
  fh.filename = estrndup(path.c_str(), path.size());
  fh.free_filename = 1;
  Recording r;
  EXPECT_EQ(zend_parse_ini_file(&fh, 0, ZEND_INI_SCANNER_NORMAL, record, &r, tsrm_ls), SUCCESS);
  EXPECT_EQ(r.out, "E a=\"1\"\n");
  EXPECT_EQ(fh.filename, nullptr) << "the handle's own name is freed";

  // Zeroing the handle clears free_filename again. That is needed because the next name is a
  // literal, which must not be freed.
  memset(&fh, 0, sizeof fh);
  fh.type = ZEND_HANDLE_FILENAME;
  fh.filename = "/nonexistent/vorel/none.ini";
  EXPECT_EQ(zend_parse_ini_file(&fh, 0, ZEND_INI_SCANNER_NORMAL, record, &r, tsrm_ls), FAILURE);
  EXPECT_EQ(warnings(), "") << "a missing file is the caller's to report";
}

// A NUL byte ends a bare value as a line end would; what follows it on the
// line is read as a new statement.
TEST_F(IniParserTest, NulByteEndsAValueAndCommentsMayHoldOne) {
  static const char kText[] = "; a \0 in a comment\na = 1\nb = x\0y\nc = 3\n";
  // The length is taken from the array, less its closing zero. Building the string from the
  // pointer alone would stop at the NUL in the first comment.
  std::string path = write_file("ini_nul.ini", std::string(kText, sizeof kText - 1));
  zend_file_handle fh = stream_handle(path);
  Recording r;
  EXPECT_EQ(zend_parse_ini_file(&fh, 0, ZEND_INI_SCANNER_NORMAL, record, &r, tsrm_ls), SUCCESS);
  // "x\0y" falls into two statements: b with the value x, then y as a key without a value. The NUL
  // in the comment ends nothing, so the entry a on the next line is still found.
  EXPECT_EQ(r.out, "E a=\"1\"\nE b=\"x\"\nE y\nE c=\"3\"\n");
  EXPECT_EQ(warnings(), "");

  // In a key it is text: it stays, also at the key's end.
  static const char kKeys[] = "k\0 = 1\n\0 = 2\n";
  path = write_file("ini_nul_key.ini", std::string(kKeys, sizeof kKeys - 1));
  fh = stream_handle(path);
  r.out.clear();
  EXPECT_EQ(zend_parse_ini_file(&fh, 0, ZEND_INI_SCANNER_NORMAL, record, &r, tsrm_ls), SUCCESS);
  // The blanks after the NUL are trimmed from the key but the NUL is not, so "k\0 = 1" has a key
  // of two bytes. The expected text needs an explicit length for the same reason as the input.
  static const char kExpected[] = "E k\0=\"1\"\nE \0=\"2\"\n";
  EXPECT_EQ(r.out, std::string(kExpected, sizeof kExpected - 1));
}

TEST_F(IniParserTest, HugeLinesAreReadWhole) {
  // One mebibyte without a break makes the scanner hold a single token of that size, whether as a
  // value, a key or quoted text.
  std::string big(1 << 20, 'v');
  EXPECT_EQ(parse("k = " + big + "\n"), "E k=\"" + big + "\"\n");
  EXPECT_EQ(parse(big + "\n"), "E " + big + "\n") << "a huge key without '='";
  // A key that runs to the end of the text is read into the zero byte after
  // it, where the engine's scanner stops as at the end of the text.
  EXPECT_EQ(parse(big), "");
  EXPECT_EQ(parse("k = \"" + big + "\""), "E k=\"" + big + "\"\n");
  int result = SUCCESS;
  EXPECT_EQ(parse("k = \"" + big, ZEND_INI_SCANNER_NORMAL, &result), "");
  EXPECT_EQ(result, FAILURE);
  EXPECT_EQ(warnings(),
            "syntax error, unexpected end of file, expecting TC_DOLLAR_CURLY or TC_QUOTED_STRING "
            "or '\"' in Unknown on line 1\n\n");
}

namespace {

// Bails out at the second entry, as a fatal error inside a callback does.
void bail_at_second(zval *, zval *, zval *, int, void *arg, void ***tsrm_ls) {
  (void)tsrm_ls;
  int *calls = static_cast<int *>(arg);
  // zend_bailout doesn't return here, so the parser gets no chance to go on to the third entry or
  // to leave by its normal path.
  if (++*calls == 2) zend_bailout();
}

}  // namespace

TEST_F(IniParserTest, BailoutFromCallbackReleasesEverythingAndGoesOn) {
  std::string path = write_file("ini_bail.ini", "a = \"one\"\nb = two\nc = three\n");
  zend_file_handle fh = stream_handle(path);
  // Taken before the parse starts, so whatever the parser allocates for the text, key and value
  // has to be gone again for the later comparison to hold.
  size_t before = zend_memory_usage(0, tsrm_ls);
  int calls = 0;
  // guarded catches the bailout and returns false for it. The parser must do its cleanup and then
  // pass the bailout on; swallowing it would make this true.
  bool completed = guarded(tsrm_ls, [&] {
    zend_parse_ini_file(&fh, 0, ZEND_INI_SCANNER_NORMAL, bail_at_second, &calls, tsrm_ls);
  });
  EXPECT_FALSE(completed) << "the bailout reaches the caller's guard";
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(fh.handle.fp, nullptr) << "the stream is closed on the way out";
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), before) << "the parser's memory is back";
  EXPECT_EQ(zend_ini_scanner_get_lineno(tsrm_ls), 0) << "the scanner is no longer active";
  EXPECT_EQ(parse("x = 1"), "E x=\"1\"\n") << "the next parse works";
}

TEST_F(IniParserTest, AllocationFailureAnywhereLeaksNothing) {
  set_env("VOREL_INI_TEST", "hello world");
  // A text long enough that appending it makes the value's buffer grow: an
  // allocation that fails while the constant's copy is held.
  const std::string six = "6" + std::string(199, '-');
  zend_constant c;
  memset(&c, 0, sizeof c);
  ZVAL_STRINGL_OWNED(&c.value, estrndup(six.c_str(), six.size()), (int)six.size());
  c.flags = CONST_CS;
  c.name = zend_strndup("VOREL_T_SIX", 11);
  // Eleven characters and the closing zero.
  c.name_len = 12;
  c.module_number = PHP_USER_CONSTANT;
  ASSERT_EQ(zend_register_constant(&c, tsrm_ls), SUCCESS);

  const std::string text =
      "[sec]\na = \"q ${VOREL_INI_TEST}\" VOREL_T_SIX\nb[k] = VOREL_T_SIX | 1\nflag\n";
  const std::string expected =
      "S \"sec\"\nE a=\"q hello world" + six + "\"\nP b[\"k\"]=\"7\"\nE flag\n";
  // Measured after the constant is registered, so its memory belongs to the baseline and isn't
  // taken for a leak.
  size_t before = zend_memory_usage(0, tsrm_ls);
  bool finished = false;
  size_t failed_runs = 0;
  // Each round lets a later allocation fail: the first, then the second, and so on, until a parse
  // gets through without reaching the failing one. The bound of 200 ends the loop if that never
  // happens.
  for (size_t fail_at = 1; fail_at < 200 && !finished; fail_at++) {
    std::string path = write_file("ini_oom.ini", text);
    zend_file_handle fh = stream_handle(path);
    Recording r;
    // Set after the handle is open and taken back with 0 right after the guard, so the failure is
    // pending during the parse alone.
    memory_fail_after(fail_at, tsrm_ls);
    finished = guarded(tsrm_ls, [&] {
      zend_parse_ini_file(&fh, 0, ZEND_INI_SCANNER_NORMAL, record, &r, tsrm_ls);
    });
    memory_fail_after(0, tsrm_ls);
    // Drops whatever the failed allocation reported, so it doesn't pile up over the rounds.
    reports();
    EXPECT_EQ(fh.handle.fp, nullptr) << "failing allocation " << fail_at;
    EXPECT_EQ(zend_memory_usage(0, tsrm_ls), before) << "failing allocation " << fail_at;
    EXPECT_EQ(zend_ini_scanner_get_lineno(tsrm_ls), 0) << "failing allocation " << fail_at;
    // A run that was cut short may have delivered any part of the entries, so the recording is
    // compared just for the run that finishes.
    if (finished) {
      EXPECT_EQ(r.out, expected);
    } else {
      failed_runs++;
    }
  }
  // At least the text, key, value, offset, variable name and constant's text
  // are allocated, and each of them has failed once.
  EXPECT_GE(failed_runs, 6u);
  EXPECT_TRUE(finished) << "the parse needs fewer than 200 allocations";
  zend_constants_request_end(tsrm_ls);
}

namespace {

// The two parses record into separate fields, so a line number or entry that slipped from one into
// the other would show.
struct Nested {
  Recording inner;
  std::string outer;
};

// Parses a text of its own for the key "include"; records the outer line.
void nesting(zval *arg1, zval *, zval *, int, void *arg, void ***tsrm_ls) {
  Nested *n = static_cast<Nested *>(arg);
  std::string key = text_of(arg1);
  if (key == "include") {
    n->inner.lines = true;
    char text[] = "\n\nz = 9\n";
    EXPECT_EQ(zend_parse_ini_string(text, 0, ZEND_INI_SCANNER_NORMAL, record, &n->inner, tsrm_ls),
              SUCCESS);
  }
  // Read after the inner parse has ended, so it checks that the outer scanner's state is back. For
  // "include" this must be 2; the inner text's count or the 0 of an idle scanner would give
  // another number.
  n->outer += key + " @" + std::to_string(zend_ini_scanner_get_lineno(tsrm_ls) - 1) + "\n";
}

}  // namespace

TEST_F(IniParserTest, CallbackMayParseAnotherTextWithItsOwnLines) {
  Nested n;
  char text[] = "a = 1\ninclude = x\nb = 2";
  EXPECT_EQ(zend_parse_ini_string(text, 0, ZEND_INI_SCANNER_NORMAL, nesting, &n, tsrm_ls), SUCCESS);
  EXPECT_EQ(n.inner.out, "E z=\"9\" @3\n");
  EXPECT_EQ(n.outer, "a @1\ninclude @2\nb @2\n") << "the text ends without a line end";
}

// Texts made of the syntax's own characters, by a fixed seed: every one
// either parses or gives exactly one syntax error, and leaves no memory
// behind.
TEST_F(IniParserTest, TextsOfSyntaxCharactersParseOrFailCleanly) {
  const char alphabet[] = "ab1_ =[]\"';${}|&^~!()\n\r\t\\yes";
  // The generator's sequence is fixed by the C++ standard. Using % instead of a library
  // distribution, whose results may differ between implementations, gives the same texts on every
  // platform.
  std::mt19937 random(20240229);
  size_t before = zend_memory_usage(0, tsrm_ls);
  int parsed = 0, failed = 0;
  for (int round = 0; round < 3000; round++) {
    std::string text;
    size_t len = random() % 48;
    // The size less 1 leaves out the alphabet's closing zero, which would otherwise end a text
    // early. Lengths run from 0 to 47, so empty texts are among them.
    for (size_t i = 0; i < len; i++) text += alphabet[random() % (sizeof alphabet - 1)];
    int result = -2;
    // Every fourth round is raw: 750 of the 3000, with 2250 in normal mode.
    parse(text, round % 4 == 0 ? ZEND_INI_SCANNER_RAW : ZEND_INI_SCANNER_NORMAL, &result);
    // Must be called in each round, also after a success, since it empties the list that the count
    // of exactly one report rests on.
    std::vector<Report> got = reports();
    if (result == SUCCESS) {
      parsed++;
      EXPECT_EQ(got.size(), 0u) << text;
    } else {
      failed++;
      EXPECT_EQ(result, FAILURE) << text;
      // This stops the test on a mismatch because the next line reads got[0], which needs at least
      // one report.
      ASSERT_EQ(got.size(), 1u) << text;
      EXPECT_EQ(got[0].message.rfind("syntax error, unexpected ", 0), 0u) << text;
    }
    // Stopping at the first leak names the text that caused it. All later rounds compare against
    // the same baseline and would fail as well.
    ASSERT_EQ(zend_memory_usage(0, tsrm_ls), before) << text;
  }
  // Without these lower bounds the test would also pass if the parser refused, or accepted, every
  // text.
  EXPECT_GT(parsed, 100) << "the texts reach both outcomes";
  EXPECT_GT(failed, 300);
}
