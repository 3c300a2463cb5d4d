// The domains that the live policy makes permissive beyond the phone's and
// the root manager's own, told on the console as they are found and as they
// are enforcing again, with who asked for them.
#pragma once

#include <string>
#include <vector>

// What the supervisor has told of the policy: the phone's and the
// manager's own permissive domains, which are never told as a fault; the
// domains beyond them ("*" for every type) as last told; whether it was
// told that the policy cannot be read, which is told once.
struct PermissiveWatch {
	std::vector<std::string> baseline;
	std::vector<std::string> told;
	bool unreadableTold = false;
};

// The policy as the supervisor starts: the baseline, then each domain beyond
// it, with the module whose sepolicy.rule asks for it, if any does.
void watchPermissiveDomains(PermissiveWatch &watch);

// The policy once a burst of loads has settled: each domain beyond the
// baseline that it adds, with origin ("中文\tEnglish\tdetails"), each told
// before that is enforcing again, or that it added none.
void tellPolicyLoaded(PermissiveWatch &watch, const std::string &origin);

// Who asked KernelSU for its in-place change of the policy, which the kernel
// records nowhere: the chain of a ksud alive that asks for one, as an
// origin, or "".
std::string inPlaceChanger();

// The origins of loads that nothing names: an in-place change (no record is
// made of it), or a real load whose record did not come.
std::string unknownLoader(bool inPlace);
