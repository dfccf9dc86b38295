/*
 * Feeds argument lists to a FlagSet and checks the bound variables, the leftover positional
 * arguments and the exact error texts. The table tests share one set of flags, which a helper
 * binds to a plain struct, and each row gets a new set and struct so that values and changed marks
 * can't leak from row to row. Later tests define flags without bound variables and read them back
 * by name, where a failed read yields an error instead of a value. The rest pin down name
 * normalization, the usage text and the CSV form that list flags use.
 */
#include "base/cli/flag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace base::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The initial values repeat the defaults given in Define, so a row that omits a flag sees the same
// value whether or not defining it writes the default.
struct Opts {
  bool verbose = false, quiet = false;
  std::string output;
  int count = 3;
  int64_t big = 0;
  Duration timeout = kSecond * 30;
  std::vector<std::string> tags, headers;
};

// A set with one flag of every kind, bound to opts.
void Define(FlagSet& f, Opts& o) {
  // The set keeps pointers into o and writes through them during Parse, so o has to outlive f. The
  // tests declare Opts before FlagSet for that order.
  f.BoolVarP(&o.verbose, "verbose", "v", false, "print more");
  f.BoolVarP(&o.quiet, "quiet", "q", false, "print less");
  f.StringVarP(&o.output, "output", "o", "", "output format");
  f.IntVarP(&o.count, "count", "n", 3, "how many");
  f.Int64Var(&o.big, "big", 0, "a large number");
  f.DurationVarP(&o.timeout, "timeout", "t", kSecond * 30, "how long to wait");
  // The two list kinds differ in splitting: tags reads a value as a CSV record, so a,b adds two
  // entries, while header keeps a,b as one.
  f.StringSliceVar(&o.tags, "tags", {}, "tags");
  f.StringArrayVarP(&o.headers, "header", "H", {}, "header (repeatable)");
}

struct ParseCase {
  std::vector<std::string> args;
  std::function<void(const Opts&, const FlagSet&)> check;
};

TEST(FlagSet, ParsesEveryForm) {
  const ParseCase cases[] = {
      {{"--output=json"}, [](const Opts& o, const FlagSet&) { EXPECT_EQ(o.output, "json"); }},
      {{"--output", "json"}, [](const Opts& o, const FlagSet&) { EXPECT_EQ(o.output, "json"); }},
      {{"-o", "json"}, [](const Opts& o, const FlagSet&) { EXPECT_EQ(o.output, "json"); }},
      {{"-ojson"}, [](const Opts& o, const FlagSet&) { EXPECT_EQ(o.output, "json"); }},
      {{"-o=json"}, [](const Opts& o, const FlagSet&) { EXPECT_EQ(o.output, "json"); }},
      {{"--output="}, [](const Opts& o, const FlagSet& f) {
         EXPECT_EQ(o.output, "");
         // The default is also empty, so only Changed can tell an explicit empty value from a flag
         // that was not given.
         EXPECT_TRUE(f.Changed("output"));
       }},
      {{"-qv"}, [](const Opts& o, const FlagSet&) { EXPECT_TRUE(o.quiet && o.verbose); }},
      {{"-qvo", "json"}, [](const Opts& o, const FlagSet&) { EXPECT_TRUE(o.quiet && o.verbose && o.output == "json"); }},
      {{"-qvojson"}, [](const Opts& o, const FlagSet&) { EXPECT_TRUE(o.quiet && o.verbose && o.output == "json"); }},
      {{"--quiet=false"}, [](const Opts& o, const FlagSet& f) {
         EXPECT_FALSE(o.quiet);
         EXPECT_TRUE(f.Changed("quiet"));  // given, whatever its value
       }},
      {{"-q=false", "--verbose=1"}, [](const Opts& o, const FlagSet&) { EXPECT_TRUE(!o.quiet && o.verbose); }},
      {{"a", "--quiet", "b"}, [](const Opts& o, const FlagSet& f) {
         EXPECT_TRUE(o.quiet);
         // A bool flag takes its value only after an equals sign, so b is not consumed by --quiet
         // and stays positional. The -1 below means that no -- was seen.
         EXPECT_THAT(f.Args(), ElementsAre("a", "b"));
         EXPECT_EQ(f.ArgsLenAtDash(), -1);
       }},
      {{"a", "--", "--quiet", "-"}, [](const Opts& o, const FlagSet& f) {
         EXPECT_FALSE(f.Changed("quiet"));
         EXPECT_FALSE(o.quiet);
         // The first -- is dropped and what follows is positional even if it looks like a flag.
         // ArgsLenAtDash counts the arguments before it, here just a, hence 1.
         EXPECT_THAT(f.Args(), ElementsAre("a", "--quiet", "-"));
         EXPECT_EQ(f.ArgsLenAtDash(), 1);
       }},
      {{"-", ""}, [](const Opts&, const FlagSet& f) { EXPECT_THAT(f.Args(), ElementsAre("-", "")); }},
      {{"-n", "-5"}, [](const Opts& o, const FlagSet&) { EXPECT_EQ(o.count, -5); }},
      {{"--count=0x1F"}, [](const Opts& o, const FlagSet&) { EXPECT_EQ(o.count, 31); }},
      {{"--count=0b1_0"}, [](const Opts& o, const FlagSet&) { EXPECT_EQ(o.count, 2); }},
      {{"--count=010"}, [](const Opts& o, const FlagSet&) { EXPECT_EQ(o.count, 8); }},
      {{"--big", "-9223372036854775808"}, [](const Opts& o, const FlagSet&) { EXPECT_EQ(o.big, INT64_MIN); }},
      {{"-t", "90s"}, [](const Opts& o, const FlagSet&) { EXPECT_EQ(o.timeout, kSecond * 90); }},
      {{"--tags=a,b", "--tags", "c"}, [](const Opts& o, const FlagSet&) { EXPECT_THAT(o.tags, ElementsAre("a", "b", "c")); }},
      {{"--tags", R"("a,b",c,"say ""hi""")"},
       [](const Opts& o, const FlagSet&) { EXPECT_THAT(o.tags, ElementsAre("a,b", "c", "say \"hi\"")); }},
      {{"--tags="}, [](const Opts& o, const FlagSet&) { EXPECT_THAT(o.tags, IsEmpty()); }},
      {{"-H", "a,b", "-H", "c"}, [](const Opts& o, const FlagSet&) { EXPECT_THAT(o.headers, ElementsAre("a,b", "c")); }},
  };
  for (const ParseCase& c : cases) {
    // Puts the row's argument list into failure messages, since the checks themselves don't say
    // which command line they belong to.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Opts o;
    FlagSet f;
    Define(f, o);
    // The streamed Parse is evaluated only when the assertion fails, so a passing row parses once.
    // A failure here leaves the whole test, because check would otherwise read half-parsed values.
    ASSERT_FALSE(f.Parse(c.args)) << f.Parse(c.args).Message();
    c.check(o, f);
  }
}

TEST(FlagSet, ReportsBadCommandLines) {
  // In a cluster, the error quotes what is left from the bad letter on: -qxv has already consumed
  // q, so the text says -xv. Invalid values name the flag with its shorthand if it has one, as in
  // "-n, --count" against plain "--big". The range rows use the first value past each type's
  // maximum, 2147483648 for int and 9223372036854775808 for int64.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-qx"}, "unknown shorthand flag: 'x' in -x"},
      {{"-qxv"}, "unknown shorthand flag: 'x' in -xv"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--output"}, "flag needs an argument: --output"},
      {{"a", "-o"}, "flag needs an argument: 'o' in -o"},
      {{"-qo"}, "flag needs an argument: 'o' in -o"},
      {{"--count", "x"}, R"(invalid argument "x" for "-n, --count" flag: strconv.ParseInt: parsing "x": invalid syntax)"},
      {{"--count="}, R"(invalid argument "" for "-n, --count" flag: strconv.ParseInt: parsing "": invalid syntax)"},
      {{"-n1_"}, R"(invalid argument "1_" for "-n, --count" flag: strconv.ParseInt: parsing "1_": invalid syntax)"},
      {{"-n", "2147483648"},
       R"(invalid argument "2147483648" for "-n, --count" flag: strconv.ParseInt: parsing "2147483648": value out of range)"},
      {{"--big=9223372036854775808"},
       R"(invalid argument "9223372036854775808" for "--big" flag: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {{"--quiet=maybe"},
       R"(invalid argument "maybe" for "-q, --quiet" flag: strconv.ParseBool: parsing "maybe": invalid syntax)"},
      {{"-t", "soon"}, R"(invalid argument "soon" for "-t, --timeout" flag: time: invalid duration "soon")"},
      {{"--tags", R"(a"b)"},
       R"(invalid argument "a\"b" for "--tags" flag: parse error on line 1, column 2: bare " in non-quoted-field)"},
      {{"--tags", R"("ab)"},
       R"(invalid argument "\"ab" for "--tags" flag: parse error on line 1, column 1: extraneous or missing " in quoted-field)"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Opts o;
    FlagSet f;
    Define(f, o);
    // Compares the full message, so a change to wording, quoting or escaping in the parser has to
    // be matched in the table.
    EXPECT_EQ(f.Parse(args).Message(), want);
  }
}

TEST(FlagSet, HelpWithoutAHelpFlagIsARequest) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"-qh"}}) {
    Opts o;
    FlagSet f;
    Define(f, o);
    // Define adds no help flag, yet --help and a clustered h give ErrHelp, unlike -x, which is an
    // unknown shorthand. Callers can thus tell a request for help from a mistake.
    EXPECT_TRUE(Is(f.Parse(args), ErrHelp));
  }
}

TEST(FlagSet, InterspersingCanBeTurnedOff) {
  Opts o;
  FlagSet f;
  Define(f, o);
  // Has to come before Parse. The first positional argument, run, then ends flag parsing, so the
  // -v after it is left in Args and verbose stays false.
  f.SetInterspersed(false);
  ASSERT_FALSE(f.Parse({"-q", "run", "-v"}));
  EXPECT_TRUE(o.quiet);
  EXPECT_FALSE(o.verbose);
  EXPECT_THAT(f.Args(), ElementsAre("run", "-v"));
}

TEST(FlagSet, TypedReads) {
  FlagSet f;
  f.Bool("once", false, "");
  f.String("name", "x", "");
  f.Int64("n", 7, "");
  f.StringSlice("s", {"a"}, "");
  // The first --s discards the default a and stores b and c; the second one appends d to them.
  ASSERT_FALSE(f.Parse({"--once", "--s=b,c", "--s", "d"}));
  EXPECT_EQ(f.GetBool("once"), true);
  EXPECT_EQ(f.GetString("name"), "x");
  EXPECT_EQ(f.GetInt64("n"), 7);
  EXPECT_THAT(*f.GetStringSlice("s"), ElementsAre("b", "c", "d"));  // the default is replaced
  EXPECT_EQ(f.GetString("once").error().Message(), "trying to get string value of flag of type bool");
  // A read has to name the flag's exact type: an int64 flag can't be read as int, even though 7
  // would fit.
  EXPECT_EQ(f.GetInt("n").error().Message(), "trying to get int value of flag of type int64");
  EXPECT_EQ(f.GetBool("nope").error().Message(), "flag accessed but not defined: nope");
  // An unknown name counts as unchanged here, while the typed reads and Set report it as an error.
  EXPECT_FALSE(f.Changed("nope"));
  EXPECT_EQ(f.Set("nope", "1").Message(), "no such flag -nope");
}

TEST(FlagSet, NormalizerMapsAliasesAndChains) {
  FlagSet f;
  f.Bool("once", false, "");
  f.String("stays-open-for", "", "");
  f.SetNormalizeFunc([](std::string_view name) { return std::string(name == "session-length" ? "stays-open-for" : name); });
  NormalizeFunc before = f.GetNormalizeFunc();
  // Setting a function replaces the earlier one, so a chain has to capture and call it.
  // one-browser becomes once here and passes through before unchanged; session-length passes this
  // step unchanged and before turns it into stays-open-for.
  f.SetNormalizeFunc([before](std::string_view name) { return before(name == "one-browser" ? "once" : name); });
  ASSERT_FALSE(f.Parse({"--one-browser", "--session-length=30m"}));
  EXPECT_TRUE(f.Changed("once"));
  // Lookups normalize the name too, so the alias and the real name reach the same flag.
  EXPECT_TRUE(f.Changed("one-browser"));
  EXPECT_EQ(f.GetString("stays-open-for"), "30m");
  // Neither function maps underscores to dashes, so this name stays unknown, and the error shows
  // it as typed.
  EXPECT_EQ(f.Parse({"--session_length=1m"}).Message(), "unknown flag: --session_length");
}

TEST(FlagSet, UsagesAlignAndShowDefaults) {
  FlagSet f;
  f.BoolP("verbose", "v", false, "print more");
  f.StringP("output", "o", "text", "output format");
  f.IntP("count", "n", 3, "how many");
  // The backquoted word replaces the type name in the left column, and the usage text is printed
  // without the quotes.
  f.DurationP("timeout", "t", kSecond * 30, "wait at most `limit`");
  f.StringSlice("tags", {"a", "b c", "d,e"}, "tags");
  f.StringArray("header", {}, "header (repeatable)\nsecond line");
  f.Bool("secret", false, "hidden").SetHidden();
  f.Int64("zero", 0, "no default shown");
  // Rows are sorted by long name, not by order of definition, and the hidden flag is left out. The
  // widest left part, the 26 characters of the header row, sets the text column for all rows,
  // including continuation lines. Defaults of false, 0 and an empty list are not shown; list
  // defaults use CSV quoting, so d,e is quoted and b c is not.
  EXPECT_EQ(f.FlagUsages(),
            "  -n, --count int            how many (default 3)\n"
            "      --header stringArray   header (repeatable)\n"
            "                             second line\n"
            "  -o, --output string        output format (default \"text\")\n"
            "      --tags strings         tags (default [a,b c,\"d,e\"])\n"
            "  -t, --timeout limit        wait at most limit (default 30s)\n"
            "  -v, --verbose              print more\n"
            "      --zero int             no default shown\n");
}

TEST(FlagSet, CSVRoundTrip) {
  // Each value tests one quoting rule: a comma, a quote and a leading space force quotes. The
  // last, empty value leaves a trailing comma in the text, which has to read back as a fifth
  // field.
  const std::vector<std::string> values = {"plain", "with,comma", "say \"hi\"", " lead", ""};
  std::string text = WriteCSV(values);
  EXPECT_EQ(text, R"(plain,"with,comma","say ""hi"""," lead",)");
  EXPECT_EQ(ReadCSV(text), values);
}

}  // namespace
}  // namespace base::cli
