/*
 * Checks the template language from the outside by comparing a rendering's whole text, or its
 * whole error message, with the expected one. Most tests go through RenderWithTemplate, which
 * brings the number-range functions used in the templates. The limit tests call tmpl::Render
 * directly, because there the functions, the output cap and the step budget are arguments that a
 * case can shrink. Since messages are compared in full, a change to their wording or line counting
 * must be matched here.
 */
#include "tunnel/config/template.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "base/sync.h"
#include "tunnel/config/load.h"

namespace tunnel::config {
namespace {

// EMPTY is set but empty, so it is false in if and with, while a name not listed here, such as
// NOPE, renders as "<no value>".
Values testValues() { return Values{{{"HOME", "/home/a"}, {"PORTS", "1-3"}, {"EMPTY", ""}}}; }

// "seq N": a list of N zeros.
tmpl::FuncMap seqFuncs() {
  // The argument is read unchecked, and AsInt gives null for other kinds, so a template must pass
  // one non-negative integer.
  return {{"seq", [](std::span<const tmpl::Value> a) -> base::Result<tmpl::Value> {
             // Parentheses select the count-and-value constructor; braces would build a
             // two-element list. int64_t{0} is spelled out because a bare 0 converts equally well
             // to several Value constructors.
             return tmpl::Value(tmpl::List(*a[0].AsInt(), tmpl::Value(int64_t{0})));
           }}};
}

// Folds both outcomes into one string so a table can hold either; the "ERROR: " prefix keeps a
// message from passing as rendered text.
std::string render(std::string_view text, const Values& values = testValues()) {
  auto r = RenderWithTemplate(text, values);
  return r ? *r : "ERROR: " + r.error().Message();
}

// Some results are easy to misjudge. "and" and "or" return an operand, not a boolean: and 1 2
// gives 2, or 0 "" "x" gives x. eq compares its first argument with each later one, so eq 1 2 1 is
// true. print puts a space only between two operands that are both not strings, hence "a1 2b".
// Maps print and iterate in key order.
TEST(TemplateTest, Constructs) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"plain {text} } {", "plain {text} } {"},
      {"{{ .Envs.HOME }}", "/home/a"},
      {"{{ .Envs.NOPE }}", "<no value>"},
      {"a {{- /* note */ -}} b", "ab"},
      {"x  {{- .Envs.HOME }}  \n {{- \"!\" -}}  y", "x/home/a!y"},
      {"{{ $h := .Envs.HOME }}{{ $h }}{{ $h = \"z\" }}{{ $h }}", "/home/az"},
      {"{{ $ }}", "{map[EMPTY: HOME:/home/a PORTS:1-3]}"},
      {"{{ if .Envs.EMPTY }}a{{ else if .Envs.HOME }}b{{ else }}c{{ end }}", "b"},
      {"{{ if not .Envs.EMPTY }}yes{{ end }}", "yes"},
      {"{{ range $i, $p := parseNumberRange .Envs.PORTS }}{{ $i }}={{ $p }};{{ end }}",
       "0=1;1=2;2=3;"},
      {"{{ range parseNumberRange \"6000-6002,6010\" }}{{ . }} {{ end }}", "6000 6001 6002 6010 "},
      {"{{ range $k, $v := .Envs }}{{ $k }},{{ end }}", "EMPTY,HOME,PORTS,"},
      {"{{ range .Envs.NOPE }}x{{ else }}none{{ end }}", "none"},
      {"{{ range $p := parseNumberRangePair \"1-2\" \"10-11\" }}{{ $p.First }}:{{ $p.Second }} "
       "{{ end }}",
       "1:10 2:11 "},
      {"{{ with .Envs.HOME }}[{{ . }}]{{ end }}{{ with .Envs.EMPTY }}x{{ else }}-{{ end }}",
       "[/home/a]-"},
      {"{{ .Envs.HOME | len }} {{ len (print 1 2) }}", "7 3"},
      {"{{ index .Envs \"HOME\" }}|{{ index (parseNumberRange \"4-6\") 1 }}", "/home/a|5"},
      {"{{ printf \"%s:%d:%q:%v\" \"a\" 42 `r\\aw` true }}", "a:42:\"r\\\\aw\":true"},
      {"{{ print \"a\" 1 2 \"b\" }}", "a1 2b"},
      {"{{ and 1 0 }} {{ or 0 \"\" \"x\" }} {{ and 1 2 }}", "0 x 2"},
      {"{{ eq 1 2 1 }} {{ ne \"a\" \"b\" }} {{ lt 1 2 }} {{ le 2 2 }} {{ gt \"b\" \"a\" }} {{ ge 1 "
       "2 }}",
       "true true true true true false"},
      {"{{ -3 }} {{ true }} {{ \"\\t\" }}", "-3 true \t"},
  };
  for (const Case& tc : cases) EXPECT_EQ(render(tc.text), tc.want) << tc.text;
}

// The line in a message is that of the failing action, so two leading newlines give kiv:3. An
// unknown field of the root record is an error, unlike an absent key in the Envs map. Failures
// inside a function carry the "error calling NAME" prefix.
TEST(TemplateTest, Errors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"line\n{{ .Envs.HOME", "ERROR: template: kiv:2: unclosed action"},
      {"{{ if 1 }}x", "ERROR: template: kiv:1: unexpected EOF in if"},
      {"{{ end }}", "ERROR: template: kiv:1: unexpected {{end}}"},
      {"{{ define \"x\" }}{{ end }}", "ERROR: template: kiv:1: unsupported action: define"},
      {"{{ template \"x\" }}", "ERROR: template: kiv:1: unsupported action: template"},
      {"{{ env \"HOME\" }}", "ERROR: template: kiv:1: function \"env\" not defined"},
      {"{{ $x }}", "ERROR: template: kiv:1: undefined variable \"$x\""},
      {"{{ \"a }}", "ERROR: template: kiv:1: unterminated quoted string"},
      {"{{ 0x10 }}", "ERROR: template: kiv:1: bad number syntax: \"0x10\""},
      {"\n\n{{ .Envs.HOME.Deeper }}",
       "ERROR: template: kiv:3: can't evaluate field Deeper in type string"},
      {"{{ .Nope }}", "ERROR: template: kiv:1: can't evaluate field Nope in type config.Values"},
      {"{{ range .Envs.HOME }}{{ end }}",
       "ERROR: template: kiv:1: range can't iterate over /home/a"},
      {"{{ parseNumberRange \"5-3\" }}",
       "ERROR: template: kiv:1: error calling parseNumberRange: range number is invalid"},
      {"{{ parseNumberRangePair \"1-3\" \"1\" }}",
       "ERROR: template: kiv:1: error calling parseNumberRangePair: first and second range "
       "numbers are not in pairs"},
      {"{{ index (parseNumberRange \"1\") 5 }}",
       "ERROR: template: kiv:1: error calling index: index out of range: 5"},
      {"{{ lt true false }}",
       "ERROR: template: kiv:1: error calling lt: invalid type for comparison"},
      {"{{ eq 1 \"1\" }}",
       "ERROR: template: kiv:1: error calling eq: incompatible types for comparison"},
      {"{{ .Envs.HOME 1 }}", "ERROR: template: kiv:1: can't give argument to non-function"},
  };
  for (const Case& tc : cases) EXPECT_EQ(render(tc.text), tc.want) << tc.text;
}

TEST(TemplateTest, OutputCapStopsNestedRanges) {
  // The full rendering would be 1000 x 1000 x 10 bytes, about ten times the 1 MiB cap, which is
  // passed in the 105th outer pass, well before the default step budget runs out.
  auto r = tmpl::Render("kiv",
                        "{{ range parseNumberRange \"1-1000\" }}{{ range parseNumberRange "
                        "\"1-1000\" }}0123456789{{ end }}{{ end }}",
                        tmpl::EnvsRoot({}),
                        {{"parseNumberRange",
                          [](std::span<const tmpl::Value>) -> base::Result<tmpl::Value> {
                            // The argument is ignored: whatever range the template names, the list
                            // has 1000 elements.
                            return tmpl::Value(tmpl::List(1000, tmpl::Value(int64_t{1})));
                          }}},
                        1 << 20);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "template: kiv:1: output exceeds the limit of 1048576 bytes");
}

// Loops that write nothing are not stopped by the output cap; the step budget ends them at the
// line that runs away, and quickly.
TEST(TemplateTest, StepBudgetStopsLoopsThatWriteNothing) {
  // The rendering runs apart from the test so that the wait for it can time out.
  base::Chan<base::Result<std::string>> done(1);
  base::Go("render", [done] {
    // Each outer pass costs at least 40,000 steps, 20,000 for the list returned and 20,000 for the
    // iterations, so 10 million are gone within about 250 passes. The inner range sits on the
    // third line, hence kiv:3 below.
    done.Send(RenderWithTemplate(
        "serverPort = 7000\n"
        "{{ range $a := parseNumberRange \"1-20000\" }}\n"
        "{{- range $b := parseNumberRange \"1-20000\" }}{{ end }}{{ end }}\n",
        testValues()));
  });
  // About 10 million small steps: seconds in an optimised build, far longer under sanitizers.
  auto r = done.RecvTimeout(base::kSecond * 300);
  if (!r) {
    // A render cannot be stopped from outside; end the process rather than leave it spinning.
    std::fprintf(stderr, "rendering 400 million empty iterations did not stop within 300 s\n");
    // _Exit skips static destructors and atexit handlers, which could otherwise run while the
    // rendering is still using their state.
    std::_Exit(1);
  }
  // Two layers: r tells whether a result arrived in time, *r whether the rendering succeeded.
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().Message(), "template: kiv:3: execution exceeds the limit of 10000000 steps");

  // The budget counts iterations of empty bodies, the elements functions return and the bytes
  // print and printf produce (a step for each 16), padding included.
  const tmpl::FuncMap funcs = seqFuncs();
  // Against a budget of 10,000, the nested seq 40 costs about 3,300 steps. One "%-4000d|%.4000d"
  // makes 8,001 bytes, some 500 steps, so 10 calls fit and 20 do not.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"{{ range seq 40 }}{{ range seq 40 }}{{ end }}{{ end }}", true},
      {"{{ range seq 6000 }}{{ end }}", false},                 // 6,000 elements, 6,000 iterations
      {"{{ range seq 100 }}{{ $x := seq 200 }}{{ end }}", false},  // 20,000 elements made
      {"{{ range seq 1000 }}{{ 1 }}{{ 2 }}{{ 3 }}{{ end }}", true},
      {"{{ range seq 3000 }}{{ 1 }}{{ 2 }}{{ 3 }}{{ end }}", false},  // 9,000 actions
      {"{{ range seq 10 }}{{ $x := printf \"%-4000d|%.4000d\" 1 2 }}{{ end }}", true},
      {"{{ range seq 20 }}{{ $x := printf \"%-4000d|%.4000d\" 1 2 }}{{ end }}", false},
      {"{{ range seq 20 }}{{ $x := printf \"%0*d\" 10000 1 }}{{ end }}", false},
      {"{{ $x := printf \"%.1000x\" (seq 200) }}", false},  // each element zero-filled
      {"{{ $s := printf \"%4000s\" \"\" }}{{ range seq 40 }}{{ $x := printf \"%s%s\" $s $s }}"
       "{{ end }}",
       false},  // no widths, 320,000 bytes copied
      {"{{ $s := \"0123456789abcdef\" }}{{ range seq 14 }}{{ $s = print $s $s }}{{ end }}",
       false},  // 256 KiB made by doubling
  };
  for (const Case& c : cases) {
    // The output cap stays at its default, far above what these cases make, so only the step
    // budget can end them.
    auto got = tmpl::Render("kiv", c.text, tmpl::EnvsRoot({}), funcs, tmpl::kMaxOutput, 10000);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (!got) EXPECT_EQ(got.error().Message(), "template: kiv:1: execution exceeds the limit of 10000 steps") << c.text;
  }
}

// printf stops formatting at the output cap and refuses the call, however the widths and
// precisions that pass it are spread over verbs and list elements; print stops at the cap too.
TEST(TemplateTest, FormattingRefusesOutputPastTheCap) {
  const tmpl::FuncMap funcs = seqFuncs();
  const char* const kTooLarge = "template: kiv:1: error calling printf: output too large";
  // The cap is 1,048,576 bytes. Two fields of 600,000 each fit alone but not together, while
  // 600,000 + 1 + 400,000 passes and len reports 1000001. Piping into len keeps the long text out
  // of the output, so a refusal comes from printf itself. Doubling 16 bytes reaches the cap
  // exactly after 16 rounds, so the 17th cannot fit.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{ printf \"%600000d%600000d\" 1 2 | len }}", kTooLarge},
      {"{{ printf \"%.600000d\" (seq 2) | len }}", kTooLarge},
      {"{{ printf \"%*d %-*d\" 600000 1 -600000 2 | len }}", kTooLarge},
      {"{{ printf \"%600000d%%%.400000d\" 1 2 | len }}", "1000001"},
      {"{{ printf \"%.0d|%5s|%x\" (seq 0) \"ab\" 255 }}", "[]|   ab|ff"},
      {"{{ $s := \"0123456789abcdef\" }}{{ range seq 20 }}{{ $s = print $s $s }}{{ end }}",
       "template: kiv:1: error calling print: output too large"},
  };
  for (const Case& c : cases) {
    auto got = tmpl::Render("kiv", c.text, tmpl::EnvsRoot({}), funcs, 1 << 20);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.text;
  }
}

TEST(TemplateTest, EmptyValuesAndTheSnapshot) {
  // Even with no variables the root still has its Envs field, so this is a missing key, not a
  // field error.
  EXPECT_EQ(render("{{ .Envs.HOME }}", Values{}), "<no value>");
  // The snapshot is taken once: a variable set afterwards is not seen.
  (void)GetValues();
  // The assertion rules out a failed setenv as the reason the name is missing. GetValues has to
  // come first, or a snapshot not yet taken would include the variable.
  ASSERT_EQ(::setenv("ZARN_TEMPLATE_LATE", "late", 1), 0);
  EXPECT_EQ(render("{{ .Envs.ZARN_TEMPLATE_LATE }}", GetValues()), "<no value>");
  ::unsetenv("ZARN_TEMPLATE_LATE");
}

}  // namespace
}  // namespace tunnel::config
