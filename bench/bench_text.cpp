// Cost of the text rules per message: extract + extract_relationships over a mix of realistic
// chat messages (100 to 500 bytes, English, Chinese and mixed). Prints the median time per
// message over the mix, then runs the Google Benchmark kernels (whole mix, each half alone).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "subsystems/inference.h"
#include "subsystems/relationship.h"

namespace {

// Each entry is one message; the list is built anew on every call.
std::vector<std::string> english_messages() {
    return {
        "I live in Paris and I work at a small startup near the canal. Most days I cycle to the "
        "office unless it rains, which lately has been almost every day.",
        "Hey, quick question about the deployment pipeline: do we still need the manual approval "
        "step for staging, or did Alice remove it when she migrated everything last month?",
        "My favorite editor is Neovim, although I still open VS Code for debugging TypeScript "
        "because the breakpoints just work without any configuration on my side.",
        "I'm currently debugging a crash in the ingestion service; it only happens when the batch "
        "size is above 512 and the payload contains emoji. Any idea where to look first?",
        "Mike is John's boss, so any budget question should go to Mike first, and then John can "
        "follow up with the finance team once the numbers are approved.",
        "Alice works with Bob on the API redesign. They are planning to ship the first version "
        "next sprint, but the authentication part is still an open question for everyone.",
        "I prefer tea over coffee in the morning, but after lunch I usually grab an espresso from "
        "the machine on the third floor because otherwise I fall asleep at my desk.",
        "Tom and Lena are friends from university; they both studied physics before moving into "
        "software, and now they run the data platform team together in Berlin.",
        "Can you remind me what we decided about the retention policy? I think we said ninety "
        "days for raw logs and one year for aggregated metrics, but I am not sure anymore.",
        "My name is Daniel Okafor and I have 8 years of experience building distributed systems, "
        "mostly in Go and Rust, with some Java in the early days at a large bank.",
        "The meeting got moved to Thursday afternoon because half of the team is travelling. "
        "Please update the calendar invite and let the external guests know as well.",
        "I use vim for editing code and tmux for everything else. My dotfiles are on GitHub if "
        "you want to copy the configuration; the README explains how to install them.",
        "Sarah Connor is Kyle's partner, and honestly they are the best pair programmers on the "
        "floor. Their reviews are quick, thorough and always kind to newcomers.",
        "Yesterday the build broke twice because someone pushed a lockfile generated with a newer "
        "package manager. We should pin the version in CI to avoid that next time.",
        "I speak English, French and a bit of Japanese. Happy to help with the localisation review "
        "if you send me the strings before Friday; after that I am on holiday for two weeks.",
        "Just finished the migration script. It runs in about four minutes on the production "
        "snapshot, which is fine for a maintenance window, but let's test the rollback too.",
        "Do you know whether the new hire starts on Monday? Her laptop arrived and I set up the "
        "accounts, but nobody told me which team she is joining or who her mentor will be.",
        "Priya manages the infra team and reports to the CTO. If you need more cloud budget you "
        "should write a short proposal and send it to her before the quarterly planning.",
        "I am a backend engineer, mostly working on search relevance. Recently I have been "
        "experimenting with hybrid ranking that mixes BM25 with dense vector similarity.",
        "Honestly the documentation for that library is terrible; I spent the whole morning "
        "reading the source to figure out why the retry policy ignores the timeout setting.",
        "So here is the plan for the release: we freeze the branch on Tuesday evening, run the "
        "full regression suite overnight, and if nothing is red on Wednesday morning we tag it "
        "and start the staged rollout at ten percent. Marta will watch the error dashboards "
        "during the first hour, and I will handle the support channel. If the crash rate goes "
        "above the usual baseline we roll back immediately and write a short incident note.",
        "I work at a logistics company and we have been struggling with route optimisation for "
        "a while. The current solver is a greedy heuristic written years ago, and it produces "
        "plans that drivers simply ignore. I would like to try a proper vehicle routing model "
        "with time windows, but the data quality is poor: addresses are typed by hand, depot "
        "opening hours are outdated and nobody knows which trucks have cooling units anymore.",
        "Thanks for the detailed review! I addressed most of the comments: the cache now has a "
        "bounded size, the error messages include the file name, and the tests cover the empty "
        "input case. I did not change the public interface yet, because I think that deserves "
        "its own discussion with the other maintainers before we commit to anything permanent.",
    };
}

// Adjacent string literals with no comma between them join into one message, so an entry split
// across lines, even one cut right before its final punctuation, is still a single message.
std::vector<std::string> chinese_messages() {
    return {
        "我住在北京，每天坐地铁上班，大概要一个小时。周末一般在家看书或者去公园跑步，偶尔和朋友去爬"
        "山。",
        "我在字节跳动工作，主要负责推荐系统的召回部分。最近在做向量检索的优化，效果还不错，延迟降了"
        "不少。",
        "张三是李四的老板，所以预算的问题最好先问张三，然后再让李四去跟财务那边确认具体的数字。",
        "我叫李明，今年刚毕业，对机器学习很感兴趣。请问有什么入门的书推荐吗？最好是中文的，谢谢！",
        "我喜欢用Vim写代码，虽然一开始学起来很痛苦，但是熟练之后效率真的很高，现在完全离不开了。",
        "今天的会议改到下午三点了，因为产品经理临时有事。大家记得提前看一下需求文档，有问题直接在群"
        "里问。",
        "张三和李四是同事，他们一起负责数据平台的建设，已经合作了三年多，配合得非常默契。",
        "我最喜欢的城市是杭州，西湖边的风景特别好，而且节奏没有北京和上海那么快，生活很舒服。",
        "我有5年经验，之前在一家创业公司做后端开发，主要用Go和Python，也写过一些前端的东西。",
        "我正在调试一个很奇怪的内存泄漏问题，只有在高并发的时候才会出现，暂时还没找到原因，头都大了"
        "。",
        "昨天我们讨论了数据保留策略，原始日志保留九十天，聚合指标保留一年，你还记得吗？我有点忘了"
        "。",
        "我搬到了上海，新公司在浦东，离家比较近，走路十五分钟就到了，比以前方便多了。",
        "王五是赵六的老师，教了他三年的数学。赵六后来考上了清华，一直很感谢王五当年的耐心指导。",
        "我会说中文和英文，也会一点日语。如果需要帮忙审校翻译的话，周五之前把文档发给我就行。",
        "关于下个版本的发布计划，我们周二晚上冻结分支，整晚跑完整的回归测试，如果周三早上没有失败的"
        "用例，"
        "就打标签并开始灰度发布，先放百分之十的流量。小王负责盯错误监控面板，我负责处理用户反馈。"
        "如果崩溃率超过平时的基线，就立即回滚并写一份简短的事故报告。",
        "我在一家物流公司做算法，最近一直在研究路径规划的问题。现在用的求解器是好几年前写的贪心算法"
        "，"
        "生成的路线司机基本不按着走。我想试试带时间窗的车辆路径模型，但是数据质量太差了，"
        "地址都是手工录入的，仓库的营业时间也过时了。",
    };
}

std::vector<std::string> mixed_messages() {
    return {
        "I'm a data scientist at a fintech company. 我住在深圳，平时主要用Python和SQL做风控模型，"
        "有时候也写一点Spark任务处理大批量的数据。",
        "Quick update: 我在北京工作 now, moved last week. The office is near Wudaokou and the "
        "team is small but very friendly.",
        "Lena works for Marco at the Milan office. 她下个月会来北京出差，到时候我们一起吃个饭吧。",
        "Reminder: the İstanbul offsite is confirmed for May. ΟΔΥΣΣΕΥΣ from the Athens team "
        "will join too; please book flights before Friday so we get the group rate.",
    };
}

// English first, then Chinese, then mixed; this order is the sequence the messages-in-turn stream
// follows.
std::vector<std::string> mix() {
    std::vector<std::string> all = english_messages();
    for (auto& m : chinese_messages()) all.push_back(m);
    for (auto& m : mixed_messages()) all.push_back(m);
    return all;
}

// Both extractors run on the same message and their results are kept observed, so neither call can
// be dropped as unused.
void run_one(const std::string& m) {
    auto k = norvex_core::extract(m);
    auto r = norvex_core::extract_relationships(m);
    benchmark::DoNotOptimize(k);
    benchmark::DoNotOptimize(r);
}

// Expects a sorted vector; an odd count gives the middle value and an even count the mean of the
// two middle ones, e.g. {1, 2, 3, 4} gives 2.5.
double median(const std::vector<double>& sorted) {
    size_t n = sorted.size();
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

// CLOCK_THREAD_CPUTIME_ID counts only CPU time used by this thread; seconds and nanoseconds are
// folded into one nanosecond figure.
double thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Median over messages of the mean thread CPU time of one message (each timed over many
// rounds; CPU time, so that other load on the machine does not count).
void print_median_per_message() {
    const std::vector<std::string> all = mix();
    constexpr int kRounds = 2000;
    std::vector<double> per_message;
    // bytes_min starts at SIZE_MAX so the first message always sets it.
    size_t bytes_min = SIZE_MAX, bytes_max = 0;
    for (const std::string& m : all) {
        bytes_min = std::min(bytes_min, m.size());
        bytes_max = std::max(bytes_max, m.size());
        // The warm-up calls are untimed, so the timed rounds do not pay for cold caches or any
        // first-use setup.
        for (int i = 0; i < 200; ++i) run_one(m);  // warm up
        double t0 = thread_cpu_ns();
        for (int i = 0; i < kRounds; ++i) run_one(m);
        // Mean thread CPU time per call for this message: 4,000,000 ns over 2000 rounds gives 2000
        // ns.
        per_message.push_back((thread_cpu_ns() - t0) / kRounds);
    }
    // Sorted, the cheapest message comes first and the dearest last, which the min and max figures
    // read.
    std::sort(per_message.begin(), per_message.end());
    std::printf(
        "extract + extract_relationships, %zu messages (%zu to %zu bytes)\n"
        "  each message repeated: median %.0f ns/message (min %.0f, max %.0f; thread CPU time)\n",
        all.size(), bytes_min, bytes_max, median(per_message), per_message.front(),
        per_message.back());

    // The messages in turn, as a stream: every call timed alone (steady clock; the median
    // ignores the few calls that the scheduler interrupts).
    std::vector<double> samples;
    // 500 rounds times the message count is the exact number of samples, reserved so the vector
    // never grows between timed calls.
    samples.reserve(all.size() * 500);
    for (int round = 0; round < 500; ++round) {
        for (const std::string& m : all) {
            // Steady clock rather than CPU time, so a call that is preempted carries that delay in
            // its sample; median and p90 of the sorted samples absorb the few such outliers.
            auto t0 = std::chrono::steady_clock::now();
            run_one(m);
            auto t1 = std::chrono::steady_clock::now();
            samples.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        }
    }
    // The p90 index is 90 percent of the count, floored: with 1000 samples it is index 900.
    std::sort(samples.begin(), samples.end());
    std::printf("  messages in turn:      median %.0f ns/message (p90 %.0f)\n", median(samples),
                samples[samples.size() * 9 / 10]);
    // The target is only printed; nothing compares the median with it.
    std::printf("  target: median under 5000 ns/message\n\n");
}

// facts and rels choose which extractor runs per message; the per_message counter set after the
// loop multiplies the message count by the iterations and, being inverted, reports time per
// message rather than messages per second.
void run_mix(benchmark::State& state, const std::vector<std::string>& msgs, bool facts, bool rels) {
    for (auto _ : state) {
        for (const std::string& m : msgs) {
            if (facts) {
                auto k = norvex_core::extract(m);
                benchmark::DoNotOptimize(k);
            }
            if (rels) {
                auto r = norvex_core::extract_relationships(m);
                benchmark::DoNotOptimize(r);
            }
        }
    }
    // Reported as time per message.
    state.counters["per_message"] = benchmark::Counter(
        static_cast<double>(msgs.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The message list is built before run_mix's timed loop starts, so building it is not part of the
// time.
void BM_Both(benchmark::State& s) {
    run_mix(s, mix(), true, true);
}
void BM_Extract(benchmark::State& s) {
    run_mix(s, mix(), true, false);
}
void BM_Relationships(benchmark::State& s) {
    run_mix(s, mix(), false, true);
}
// Same work as BM_Both, on one language group at a time, so their costs can be compared.
void BM_BothEnglish(benchmark::State& s) {
    run_mix(s, english_messages(), true, true);
}
void BM_BothChinese(benchmark::State& s) {
    run_mix(s, chinese_messages(), true, true);
}

void BM_BothMixed(benchmark::State& s) {
    run_mix(s, mixed_messages(), true, true);
}

BENCHMARK(BM_Both);
BENCHMARK(BM_Extract);
BENCHMARK(BM_Relationships);
BENCHMARK(BM_BothEnglish);
BENCHMARK(BM_BothChinese);
BENCHMARK(BM_BothMixed);

}  // namespace

int main(int argc, char** argv) {
    // The custom median report runs before Initialize, so it prints whatever benchmark flags are
    // given.
    print_median_per_message();
    benchmark::Initialize(&argc, argv);
    // Any argument Google Benchmark did not consume is reported and ends the program with 1,
    // before any kernel runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
