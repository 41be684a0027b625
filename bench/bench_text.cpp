// Card text conversion against the C library's iconv on the same text.
//
// The data set is a few thousand Chinese names and addresses put together
// from common surnames, given-name characters and place names. Two paths are
// measured, each against iconv with a converter opened once beforehand (the
// fastest way to use iconv):
//
//   * identity card: UCS-2 fields through Utf16_To_Utf8, against iconv
//     UTF-16LE -> UTF-8 on the same fields;
//   * social security card: the GB2312 name as hexadecimal text, U2A called
//     once per four digits as the card decoder does, against iconv
//     CP936 -> UTF-8 on the raw GB2312 bytes of the same fields.
//
// Each pair reports `ratio` = time of our path / time of iconv on the iconv
// benchmark's run (run the ours/iconv pairs together, e.g. with
// --benchmark_filter=Utf16|Gb2312). The target is a ratio of at most 1.0.

#include <benchmark/benchmark.h>
#include <iconv.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korvan.h"
#include "pass_timer.h"

namespace {

// ---------------------------------------------------------------- data set

const char* const kSurnames[] = {"王", "李", "张", "刘", "陈", "杨", "黄", "赵", "吴", "周",
                                 "徐", "孙", "马", "朱", "胡", "郭", "何", "高", "林", "罗",
                                 "郑", "梁", "谢", "宋", "唐", "许", "韩", "冯", "邓", "曹",
                                 "彭", "曾", "肖", "田", "董", "袁", "潘", "于", "蒋", "蔡",
                                 "欧阳", "司马", "诸葛", "上官"};
const char* const kGiven[] = {"伟", "芳", "娜", "秀英", "敏", "静", "丽", "强", "磊", "军",
                              "洋", "勇", "艳", "杰", "娟", "涛", "明", "超", "秀兰", "霞",
                              "平", "刚", "桂英", "建华", "志强", "晓东", "海燕", "文博", "子涵", "欣怡",
                              "浩然", "宇轩", "雨桐", "思远", "嘉怡", "俊杰", "婷婷", "国庆", "春梅", "德明"};
const char* const kProvinces[] = {"北京市", "上海市", "天津市", "重庆市", "河北省石家庄市",
                                  "山西省太原市", "辽宁省沈阳市", "吉林省长春市", "黑龙江省哈尔滨市",
                                  "江苏省南京市", "浙江省杭州市", "安徽省合肥市", "福建省福州市",
                                  "江西省南昌市", "山东省济南市", "河南省郑州市", "湖北省武汉市",
                                  "湖南省长沙市", "广东省广州市", "海南省海口市", "四川省成都市",
                                  "贵州省贵阳市", "云南省昆明市", "陕西省西安市", "甘肃省兰州市"};
const char* const kDistricts[] = {"朝阳区", "海淀区", "东城区", "西城区", "浦东新区", "和平区",
                                  "南山区", "武侯区", "雁塔区", "鼓楼区", "江岸区", "天河区",
                                  "历下区", "金水区", "高新区", "开发区"};
const char* const kRoads[] = {"中山路", "人民路", "解放路", "建设大街", "胜利街", "和平路",
                              "长江路", "黄河大道", "文化路", "光明街", "新华路", "民主路",
                              "幸福里", "花园路", "友谊大街", "青年路"};
const char* const kDigits[] = {"０", "１", "２", "３", "４", "５", "６", "７", "８", "９"};
const char* const kTails[] = {"号", "号院", "号楼", "弄", "号附", "栋"};
const char* const kUnits[] = {"单元", "室", "号房"};

std::string full_width_number(unsigned n) {
  std::string digits = std::to_string(n), out;
  for (char d : digits) out += kDigits[d - '0'];
  return out;
}

std::vector<std::string> make_fields() {
  std::vector<std::string> fields;
  unsigned seed = 20240101;
  auto next = [&seed](unsigned mod) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % mod;
  };
  constexpr int kRecords = 2000;
  for (int i = 0; i < kRecords; ++i) {
    std::string name = kSurnames[next(std::size(kSurnames))];
    name += kGiven[next(std::size(kGiven))];
    if (next(3) == 0) name += kGiven[next(std::size(kGiven))];
    fields.push_back(name);

    std::string address = kProvinces[next(std::size(kProvinces))];
    address += kDistricts[next(std::size(kDistricts))];
    address += kRoads[next(std::size(kRoads))];
    address += full_width_number(1 + next(300));
    address += kTails[next(std::size(kTails))];
    if (next(2) == 0) {
      address += full_width_number(1 + next(30));
      address += kUnits[next(std::size(kUnits))];
    }
    fields.push_back(address);
  }
  return fields;
}

std::string iconv_once(const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) std::abort();
  std::string out(in.size() * 4 + 4, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  char* dst = out.data();
  std::size_t dst_left = out.size();
  if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<std::size_t>(-1)) std::abort();
  iconv_close(cd);
  out.resize(out.size() - dst_left);
  return out;
}

struct DataSet {
  std::vector<std::string> utf8;                 // expected output
  std::vector<std::vector<UTF16>> ucs2;          // identity-card form, zero-terminated
  std::vector<std::string> gb2312;               // raw GB2312 bytes
  std::vector<std::string> gb2312_hex;           // social-security form: 4 hex digits per character
  std::size_t characters = 0;
};

const DataSet& data() {
  static const DataSet set = [] {
    DataSet d;
    d.utf8 = make_fields();
    for (const std::string& f : d.utf8) {
      const std::string le = iconv_once("UTF-16LE", "UTF-8", f);
      std::vector<UTF16> units(le.size() / 2 + 1, 0);
      std::memcpy(units.data(), le.data(), le.size());
      d.ucs2.push_back(std::move(units));
      d.characters += le.size() / 2;

      const std::string gb = iconv_once("GB2312", "UTF-8", f);
      std::string hex;
      for (unsigned char b : gb) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", b);
        hex += two;
      }
      d.gb2312.push_back(gb);
      d.gb2312_hex.push_back(hex);
    }
    return d;
  }();
  return set;
}

// Time of the latest iconv run of each path, for the ratio counters.
double g_iconv_utf16_ns = 0;
double g_iconv_gb2312_ns = 0;

using korvan_bench::time_per_pass_ns;

void set_counters(benchmark::State& state, double per_pass_ns) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * data().characters));
  state.counters["ns/char"] = per_pass_ns / static_cast<double>(data().characters);
}

// ---------------------------------------------------------------- UCS-2

void BM_Utf16_Iconv(benchmark::State& state) {
  const DataSet& d = data();
  iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
  char out[512];
  const double ns = time_per_pass_ns(state, [&] {
    for (const auto& f : d.ucs2) {
      char* src = reinterpret_cast<char*>(const_cast<UTF16*>(f.data()));
      std::size_t src_left = (f.size() - 1) * 2;
      char* dst = out;
      std::size_t dst_left = sizeof out;
      iconv(cd, &src, &src_left, &dst, &dst_left);
      benchmark::DoNotOptimize(out);
    }
  });
  iconv_close(cd);
  g_iconv_utf16_ns = ns;
  set_counters(state, ns);
}

void BM_Utf16_Utf16ToUtf8(benchmark::State& state) {
  const DataSet& d = data();
  UTF8 out[512];
  // Output check once, outside the timing.
  for (std::size_t i = 0; i < d.ucs2.size(); ++i) {
    std::memset(out, 0, sizeof out);
    if (Utf16_To_Utf8(d.ucs2[i].data(), out, sizeof out, strictConversion) != conversionOK ||
        d.utf8[i] != reinterpret_cast<const char*>(out)) {
      state.SkipWithError("Utf16_To_Utf8 output differs from the expected text");
      return;
    }
  }
  const double ns = time_per_pass_ns(state, [&] {
    for (const auto& f : d.ucs2) {
      Utf16_To_Utf8(f.data(), out, sizeof out, strictConversion);
      benchmark::DoNotOptimize(out);
    }
  });
  set_counters(state, ns);
  if (g_iconv_utf16_ns > 0) state.counters["ratio"] = ns / g_iconv_utf16_ns;
}

// ---------------------------------------------------------------- GB2312

void BM_Gb2312_Iconv(benchmark::State& state) {
  const DataSet& d = data();
  iconv_t cd = iconv_open("UTF-8", "CP936");
  char out[512];
  const double ns = time_per_pass_ns(state, [&] {
    for (const auto& f : d.gb2312) {
      char* src = const_cast<char*>(f.data());
      std::size_t src_left = f.size();
      char* dst = out;
      std::size_t dst_left = sizeof out;
      iconv(cd, &src, &src_left, &dst, &dst_left);
      benchmark::DoNotOptimize(out);
    }
  });
  iconv_close(cd);
  g_iconv_gb2312_ns = ns;
  set_counters(state, ns);
}

// As the social security decoder strings a name together: U2A per group of
// four hex digits, the three-byte results side by side.
inline void u2a_field(const std::string& hex, char* out) {
  char group[5] = {};
  std::size_t n = 0;
  for (std::size_t i = 0; i + 4 <= hex.size(); i += 4) {
    std::memcpy(group, hex.data() + i, 4);
    U2A(group, out + n);
    n += 3;
  }
  out[n] = '\0';
}

void BM_Gb2312_U2A(benchmark::State& state) {
  const DataSet& d = data();
  char out[512];
  for (std::size_t i = 0; i < d.gb2312_hex.size(); ++i) {
    u2a_field(d.gb2312_hex[i], out);
    if (d.utf8[i] != out) {
      state.SkipWithError("U2A output differs from the expected text");
      return;
    }
  }
  const double ns = time_per_pass_ns(state, [&] {
    for (const auto& f : d.gb2312_hex) {
      u2a_field(f, out);
      benchmark::DoNotOptimize(out);
    }
  });
  set_counters(state, ns);
  if (g_iconv_gb2312_ns > 0) state.counters["ratio"] = ns / g_iconv_gb2312_ns;
}

BENCHMARK(BM_Utf16_Iconv)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Utf16_Utf16ToUtf8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Gb2312_Iconv)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Gb2312_U2A)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
