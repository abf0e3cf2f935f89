// Message numbers of the IM protocol: user messages (700-720), groups
// (801-816 and their four-digit relatives), the per-group election (901-908
// with replies) and the cluster query (1001, 1002). Some numbers are defined
// and never sent or registered (711, 803, 805, 810, 811, 8014). Constants
// only; safe from any thread.
#pragma once

#include <cstdint>

namespace velqim::config {

// Users, friend lists and offline messages.
inline constexpr uint64_t MSGID_imnew_upload_userinfo = 700;
inline constexpr uint64_t MSGID_imnew_get_userinfo = 701;
// In the user block a `_recv` number is its request's plus one: 701 and 702, 704 and 705, 707 and
// 708, 719 and 720.
inline constexpr uint64_t MSGID_imnew_get_userinfo_recv = 702;
inline constexpr uint64_t MSGID_imnew_upload_friend_list = 703;
inline constexpr uint64_t MSGID_imnew_get_friend_list = 704;
inline constexpr uint64_t MSGID_imnew_get_friend_list_recv = 705;
inline constexpr uint64_t MSGID_imnew_send_msg = 706;
inline constexpr uint64_t MSGID_imnew_get_msg = 707;
inline constexpr uint64_t MSGID_imnew_get_msg_recv = 708;
inline constexpr uint64_t MSGID_imnew_get_msg_receipt = 709;
inline constexpr uint64_t MSGID_imnew_msg_semaphore = 710;
inline constexpr uint64_t MSGID_imnew_magnetic_get_userinfo = 711;
// 712 to 718 have no constant here. The prefix is spelled both imnew and IMNEW, and C++ names are
// case-sensitive, so copy each one exactly.
inline constexpr uint64_t MSGID_IMNEW_msg_last = 719;
inline constexpr uint64_t MSGID_IMNEW_msg_last_recv = 720;

// Groups.
inline constexpr uint64_t MSGID_imnew_create_group_info = 801;
// Here the `_recv` number is the request's with a 1 appended: 801 * 10 + 1 = 8011. The same holds
// for 8021, 8041 and 8151.
inline constexpr uint64_t MSGID_imnew_create_group_info_recv = 8011;
// 8012 to 8014 extend 801 as well but are messages of their own, so four digits alone do not mark
// a reply.
inline constexpr uint64_t MSGID_imnew_update_group_info = 8012;
inline constexpr uint64_t MSGID_imnew_del_group = 8013;
inline constexpr uint64_t MSGID_imnew_transfer_group = 8014;
inline constexpr uint64_t MSGID_imnew_upload_group_member = 802;
inline constexpr uint64_t MSGID_imnew_upload_group_member_recv = 8021;
inline constexpr uint64_t MSGID_IMNEW_upload_group_manager = 803;
inline constexpr uint64_t MSGID_IMNEW_send_group_msg = 804;
inline constexpr uint64_t MSGID_IMNEW_send_group_msg_recv = 8041;
inline constexpr uint64_t MSGID_IMNEW_upload_group_join = 805;
inline constexpr uint64_t MSGID_imnew_get_group_info = 806;
// From 806 to 813 the pairs go back to plus one: 806 and 807, 808 and 809, 810 and 811, 812 and
// 813. A new message cannot be slotted between them.
inline constexpr uint64_t MSGID_imnew_get_group_info_recv = 807;
inline constexpr uint64_t MSGID_imnew_get_group_member = 808;
inline constexpr uint64_t MSGID_imnew_get_group_member_recv = 809;
inline constexpr uint64_t MSGID_IMNEW_get_group_manager = 810;
inline constexpr uint64_t MSGID_IMNEW_get_group_manager_recv = 811;
inline constexpr uint64_t MSGID_IMNEW_get_group_msg = 812;
inline constexpr uint64_t MSGID_IMNEW_get_group_msg_recv = 813;
inline constexpr uint64_t MSGID_IMNEW_set_group_msg_receipt = 814;
inline constexpr uint64_t MSGID_IMNEW_get_group_list = 815;
// Plus one is not free for 815, as 816 is a message of its own.
inline constexpr uint64_t MSGID_IMNEW_get_group_list_recv = 8151;
inline constexpr uint64_t MSGID_IMNEW_update_group_list = 816;

// Per-group election and two-phase message commit.
inline constexpr uint64_t MSGID_raft_init = 901;
inline constexpr uint64_t MSGID_raft_vote = 902;
// Each `_recv` in the election block appends a 1, from 902 and 9021 to 908 and 9081; 901 and 907
// have no such partner.
inline constexpr uint64_t MSGID_raft_vote_recv = 9021;
inline constexpr uint64_t MSGID_raft_cfm_leader = 903;
inline constexpr uint64_t MSGID_raft_cfm_leader_recv = 9031;
inline constexpr uint64_t MSGID_raft_heart_re = 904;
inline constexpr uint64_t MSGID_raft_heart_re_recv = 9041;
inline constexpr uint64_t MSGID_raft_recv_msg = 905;
inline constexpr uint64_t MSGID_raft_recv_msg_recv = 9051;
inline constexpr uint64_t MSGID_raft_cfm_msg = 906;
inline constexpr uint64_t MSGID_raft_cfm_msg_recv = 9061;
inline constexpr uint64_t MSGID_raft_leader_recv_msg = 907;
inline constexpr uint64_t MSGID_raft_group_logic_heart = 908;
inline constexpr uint64_t MSGID_raft_group_logic_heart_recv = 9081;

// The group's cluster as a node sees it.
inline constexpr uint64_t MSGID_imnew_get_raft = 1001;
// Plus one again. By value this pair lies between the three-digit numbers and 8011 to 9081, so a
// plain range test does not separate the blocks.
inline constexpr uint64_t MSGID_imnew_get_raft_recv = 1002;

}  // namespace velqim::config
