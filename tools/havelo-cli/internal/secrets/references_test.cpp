#include <gtest/gtest.h>

#include "tools/havelo-cli/internal/secrets/secrets.h"

namespace hv::cli::secrets {
namespace {

TEST(EnvNameFor, Table) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"api-token", "API_TOKEN"},
      {"db.password", "DB_PASSWORD"},
      {"9lives", "_9LIVES"},
      {"", "_"},
      {"gcp:projects/my-proj/secrets/stripe-key/versions/3", "STRIPE_KEY"},
      {"gcp:projects/p/secrets/a/secrets/b", "B"},
      {"gcp:hello", "GCP_HELLO"},
      {"gcp:projects/p/secrets", "GCP_PROJECTS_P_SECRETS"},
      {"gcp:projects/p/secrets/", "_"},
      {"caf\xc3\xa9", "CAF_"},  // a non-ASCII letter is one "_"
      {"a\xff\xfe"
       "b",
       "A__B"},             // each invalid byte is one "_"
      {"\xc4\xb1x", "IX"},  // dotless i upper-cases to I
      {"a b=c", "A_B_C"},
  };
  for (const auto& c : cases) EXPECT_EQ(EnvNameFor(c.name), c.want) << c.name;
}

TEST(ParseSpecs, Table) {
  struct Case {
    std::string text;
    std::vector<Spec> want;
    std::string err;
  };
  const Case cases[] = {
      {"api-token, DB=db.password ,gcp:projects/my-proj/secrets/stripe/versions/2",
       {{"api-token", "API_TOKEN"},
        {"db.password", "DB"},
        {"gcp:projects/my-proj/secrets/stripe/versions/2", "STRIPE"}},
       ""},
      {"A =x", {{"A =x", "A__X"}}, ""},
      {"=x", {{"=x", "_X"}}, ""},
      {",, ,a,", {{"a", "A"}}, ""},
      {"A= x ", {{"x", "A"}}, ""},
      {"gcp:X=y", {{"gcp:X=y", "GCP_X_Y"}}, ""},
      {"ENV=gcp:projects/pppppp/secrets/s", {{"gcp:projects/pppppp/secrets/s", "ENV"}}, ""},
      {"1A=x", {{"1A=x", "_1A_X"}}, ""},
      {"a, B= ", {}, "--secrets: \"B=\" names no secret"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseSpecs(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Validate, Table) {
  struct Case {
    std::vector<Spec> specs;
    std::string err;  // "" for none
  };
  const Case cases[] = {
      {{{"a", "A"}, {"a", "A"}, {"b", "B"}}, ""},
      {{{"x", "PATHS"}}, ""},
      {{{"x", "path"}}, "refusing to set path from a secret: it changes how the command itself runs"},
      {{{"x", "Ld_Preload"}},
       "refusing to set Ld_Preload from a secret: it changes how the command itself runs"},
      {{{"x", "dyld_x"}}, "refusing to set dyld_x from a secret: it changes how the command itself runs"},
      {{{"x", "HAVELO_API_KEY"}},
       "refusing to set HAVELO_API_KEY from a secret: it changes how the command itself runs"},
      {{{"x", "A B"}}, "\"A B\" is not a valid environment variable name"},
      {{{"x", "1A"}}, "\"1A\" is not a valid environment variable name"},
      {{{"a", "V"}, {"b", "V"}}, "V would be set from both \"a\" and \"b\"; map one with ENV=NAME"},
      {{{"a", "V"}, {"b", "v"}}, ""},  // variables compare with their case
  };
  for (const auto& c : cases) {
    auto st = Validate(c.specs);
    EXPECT_EQ(st ? "" : st.error().Message(), c.err);
  }
}

TEST(Specs, DedupeNamesAndDigest) {
  std::vector<Spec> specs = {{"b", "X"}, {"gcp:z", "Z"}, {"a", "A"}, {"b", "X"}, {"b", "Y"}, {"gcp:c", "C"}};
  EXPECT_EQ(Dedupe(specs),
            (std::vector<Spec>{{"b", "X"}, {"gcp:z", "Z"}, {"a", "A"}, {"b", "Y"}, {"gcp:c", "C"}}));
  auto n = Names(specs);
  EXPECT_EQ(n.vault, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(n.external, (std::vector<std::string>{"gcp:c", "gcp:z"}));
  // The entries joined by one NUL.
  EXPECT_EQ(Digest({"a", "b"}), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
  EXPECT_EQ(Digest({"echo", "hi there"}), "b2205846cc12692580cded333b1d18b8b8bd6e372e16f81279832eb59cd58764");
}

}  // namespace
}  // namespace hv::cli::secrets
