// Which Keychain certificates become trust anchors: each certificate's trust settings, and the
// order in which the user, administrator and system domains overrule each other.
#include "reportclient/trust_settings.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace netcheck {
namespace {

constexpr TrustSetting kRoot{false, TrustResult::kTrustRoot};
constexpr TrustSetting kAsRoot{false, TrustResult::kTrustAsRoot};
constexpr TrustSetting kDeny{false, TrustResult::kDeny};
constexpr TrustSetting kUnspecified{false, TrustResult::kUnspecified};
constexpr TrustSetting kInvalid{false, TrustResult::kInvalid};
constexpr TrustSetting kUnknownValue{false, static_cast<TrustResult>(9)};
constexpr TrustSetting kDenyElsewhere{true, TrustResult::kDeny};
constexpr TrustSetting kRootElsewhere{true, TrustResult::kTrustRoot};

struct VerdictCase {
  const char* name;
  std::vector<TrustSetting> settings;
  TrustVerdict expected;
};

void PrintTo(const VerdictCase& c, std::ostream* out) { *out << c.name; }

class TrustVerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(TrustVerdictTest, FirstEntryThatAppliesAndDecides) {
  EXPECT_EQ(trustVerdictOf(GetParam().settings), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustVerdictTest,
    testing::Values(
        VerdictCase{"EmptyMeansRoot", {}, TrustVerdict::kRoot},
        VerdictCase{"TrustRoot", {kRoot}, TrustVerdict::kRoot},
        VerdictCase{"TrustAsRoot", {kAsRoot}, TrustVerdict::kRoot},
        VerdictCase{"Deny", {kDeny}, TrustVerdict::kDenied},
        VerdictCase{"UnspecifiedDecidesNothing", {kUnspecified}, TrustVerdict::kUndecided},
        VerdictCase{"InvalidDecidesNothing", {kInvalid}, TrustVerdict::kUndecided},
        VerdictCase{"UnknownValueDecidesNothing", {kUnknownValue}, TrustVerdict::kUndecided},
        VerdictCase{"UnspecifiedThenDeny", {kUnspecified, kDeny}, TrustVerdict::kDenied},
        VerdictCase{"FirstDecisionCounts", {kRoot, kDeny}, TrustVerdict::kRoot},
        VerdictCase{"DenialForAnotherUseIgnored", {kDenyElsewhere, kRoot}, TrustVerdict::kRoot},
        VerdictCase{"TrustForAnotherUseIsNoTrust", {kRootElsewhere}, TrustVerdict::kUndecided},
        VerdictCase{"OnlyOtherUsesThenDeny", {kRootElsewhere, kDeny}, TrustVerdict::kDenied}),
    [](const auto& info) { return std::string(info.param.name); });

DomainCertificate root(const char* der) { return {der, TrustVerdict::kRoot}; }
DomainCertificate denied(const char* der) { return {der, TrustVerdict::kDenied}; }
DomainCertificate undecided(const char* der) { return {der, TrustVerdict::kUndecided}; }

struct RootsCase {
  const char* name;
  std::vector<DomainCertificate> user, admin, system;
  std::vector<std::string> expected;
};

void PrintTo(const RootsCase& c, std::ostream* out) { *out << c.name; }

class TrustedRootsTest : public testing::TestWithParam<RootsCase> {};

TEST_P(TrustedRootsTest, FirstDomainWithAVerdictCounts) {
  const RootsCase& c = GetParam();
  EXPECT_EQ(trustedRoots({c.user, c.admin, c.system}), c.expected);
}

using Roots = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustedRootsTest,
    testing::Values(
        RootsCase{"NoDomainHasAny", {}, {}, {}, Roots{}},
        RootsCase{"SystemRoots", {}, {}, {root("s1"), root("s2")}, Roots{"s1", "s2"}},
        RootsCase{
            "AdminRootBesideSystemRoots", {}, {root("mdm")}, {root("s1")}, Roots{"mdm", "s1"}},
        RootsCase{
            "UserDeniesASystemRoot", {denied("s1")}, {}, {root("s1"), root("s2")}, Roots{"s2"}},
        RootsCase{
            "AdminDeniesASystemRoot", {}, {denied("s2")}, {root("s1"), root("s2")}, Roots{"s1"}},
        RootsCase{"UserTrustsWhatAdminDenies", {root("x")}, {denied("x")}, {}, Roots{"x"}},
        RootsCase{
            "UndecidedUserLeavesItToAdmin", {undecided("x")}, {denied("x")}, {root("x")}, Roots{}},
        RootsCase{"UndecidedEverywhereIsNoRoot", {undecided("i")}, {undecided("i")}, {}, Roots{}},
        RootsCase{
            "UndecidedUserLeavesItToSystem", {undecided("s1")}, {}, {root("s1")}, Roots{"s1"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netcheck
