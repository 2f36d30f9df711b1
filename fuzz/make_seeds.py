#!/usr/bin/env python3
"""Writes the fuzz targets' seeds (fuzz/seeds/<target>/) from the samples the
tests use. Targets behind a cipher take a first byte that says whether the rest
is encrypted for them first ("1", odd) or handed over as it is ("0")."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

COMMANDS = [
    "<command id='11'><name>restart_station</name></command>",
    "<command id='12'><name>shutdown_station</name></command>",
    "<command id='13'><name>get_all_active_processes</name><session_id>2</session_id></command>",
    "<command id='14'><name>show_message</name><message>Hello room</message><title>Lab</title></command>",
    "<command id='15'><name>get_mac</name><cm>2</cm></command>",
    "<command id='17'><name>get_computer_info</name></command>",
    "<command id='18'><name>get_client_log</name></command>",
    "<command id='19'><name>set_logging_level</name><logging_level>6</logging_level></command>",
    "<command id='20'><name>get_screen_shot</name><width>32</width><height>24</height><nat_res>true</nat_res></command>",
    "<command id='22'><name>set_state_ts</name><lock_status>locked</lock_status><hostname>host-2</hostname></command>",
    "<command id='23'><name>remote_login</name><login forced='true'>bob</login></command>",
    "<command id='24'><name>cancel_message</name><id>7</id></command>",
    "<command id='25'><name>shutdown_process</name><pid>11</pid><session_id>3</session_id></command>",
    "<command id='26'><name>shutdown_app</name><app_id>1</app_id></command>",
    "<command id='27'><name>logout_station</name><session_id>3</session_id></command>",
    "<command id='28'><name>message_logout</name><message>Bye</message></command>",
    "<command id='29'><name>set_state</name><control_state><lock_status>locked</lock_status></control_state></command>",
]

CATALOGUE = ('<app_cache modifytime="1700000000">'
             '<application id="1"><path>*\\gimp.exe</path><company>*</company><version>*</version><name>*</name></application>'
             '<application id="2"><app><path>*\\game.exe</path><company>*</company><version>*</version><name>*</name></app></application>'
             '</app_cache>')

STATES = [
    '<answer version="2.2"><control_state><lock_status>unlocked</lock_status></control_state></answer>',
    '<response version="2.5" id="00112233445566778899AABBCCDDEEFF"><control_state><lock_status>locked</lock_status>'
    '<nochange>4711</nochange><settings_update_time>2024-05-01T10:00:00</settings_update_time>'
    '<settings><communicate_password>kAFQmDzST7DWlj99KOF/cg==</communicate_password><i_am_alive_period>10</i_am_alive_period>'
    '<room_name>Room 2</room_name><adv_use_ws>true</adv_use_ws></settings>'
    '<sl_settings><enable_sl>true</enable_sl></sl_settings><event_handshake><last>12</last></event_handshake>'
    '<apps>' + CATALOGUE + '<restrict><id>2</id></restrict></apps>'
    '<app_ctrl_states><app_ctrl_state hostname="PC-12" session_id="3"><restrict><id>1</id></restrict></app_ctrl_state></app_ctrl_states>'
    '<lock_states><lock_state hostname="PC-12" session_id="3">locked</lock_state></lock_states>'
    '</control_state></response>',
    '<answer><control_state><lock_status>instructor_locked</lock_status><applications>'
    '<application id="3"><path>*\\cad.exe</path><company>*</company><version>*</version><name>*</name></application>'
    '</applications></control_state></answer>',
]

LINK_REQUESTS = [
    '<command name="get_status" key="7"><port>17205</port><session_id>2</session_id></command>',
    '<command name="admin_unlock" key="8" session_id="2"><password>instructor-secret</password></command>',
    '<command name="unlock_sl" key="9" session_id="2"><password>x</password></command>',
    '<command name="logoff_session" key="10" session_id="2"/>',
    '<command name="lock_lost" key="11" session_id="2"><reason>grab lost</reason></command>',
    '<command name="check_login" key="12"><username>bob</username><password>pw</password><ma>false</ma>'
    '<params><param name="domain">LAB</param></params></command>',
    '<command name="process_login" key="13"><username>bob</username><session_limit>60</session_limit>'
    '<alert_interval>5</alert_interval><hide_timer>false</hide_timer></command>',
    '<command name="shutdown_station" key="14" session_id="2"><reason>lock_form</reason><action>shutdown</action></command>',
    '<command name="class_exchange" key="15" session_id="2"><exchange>start_class</exchange><ssn>1234</ssn>'
    '<start_hour>9</start_hour><start_minute>30</start_minute><anonymous>false</anonymous></command>',
]

DESK_COMMANDS = [
    '<command name="get_screenshot" key="1"><width>320</width><height>240</height><nat_res>false</nat_res><stamp>LAB</stamp></command>',
    '<command name="set_settings" key="2"><settings><room_name>Room 2</room_name></settings>'
    '<ui_switches><switch name="loglevel">6</switch></ui_switches></command>',
    '<command name="set_lock_status" key="3"><lock_status>lsLocked</lock_status></command>',
    '<command name="set_login_status" key="4"><set_login_status>-1</set_login_status></command>',
    '<command name="set_sl_user_checked" key="5"><set_sl_user_checked>0</set_sl_user_checked></command>',
    '<command name="send_banners" key="6"><banners><banner id="1" name="a.png"/></banners></command>',
    '<command name="send_message" key="7"><message>Hello</message><title>Lab</title><expires>45000.5</expires><id>m1</id></command>',
    '<command name="cancel_message" key="8"><id>m1</id></command>',
    '<command name="logout" key="9"></command>',
]

SETTINGS = [
    '<?xml version="1.0" encoding="UTF-8"?><settings><server_url>http://127.0.0.1:8080/kestrum</server_url>'
    '<password_hash>kAFQmDzST7DWlj99KOF/cg==</password_hash><listener_port>17300</listener_port>'
    '<room_name>Room 2</room_name><i_am_alive_period>10</i_am_alive_period></settings>',
]

MORE_DATA = [
    '<more_data dll="1"><ma><e v="1"/><u v="maint"/><p v="secret"/></ma>'
    '<aas><aa name="admin" pass="kAFQmDzST7DWlj99KOF/cg=="/></aas></more_data>',
]

KEY_STORE = [
    'Windows Registry Editor Version 5.00\n\n'
    '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessoline\\KestrumGuard]\n'
    '"loglevel"=dword:00000006\n"ServerURL"="http://127.0.0.1/kestrum"\n'
    '"Key"=hex:01,02,03\n"ListenerAddress"="127.0.0.1"\n',
]

NET_UNIX = [
    "Num       RefCount Protocol Flags    Type St Inode Path\n"
    "0000000000000000: 00000002 00000000 00010000 0001 01 1001 /tmp/.X11-unix/X3\n"
    "0000000000000000: 00000002 00000000 00010000 0001 01 1002 @/tmp/.X11-unix/X3\n"
    "0000000000000000: 00000003 00000000 00000000 0001 03 1003 /tmp/.X11-unix/X3\n"
    "0000000000000000: 00000002 00000000 00010000 0001 01 1007 /tmp/.X11-unix/X12\n",
]

X_ARGS = [
    "/usr/lib/xorg/Xorg\0:0\0-seat\0seat0\0-auth\0/var/run/lightdm/root/:0\0-nolisten\0tcp\0vt7\0-novtswitch",
    "Xvfb\0:99\0-screen\00\01024x768x24\0-auth\0/tmp/xauth",
]


def authority(display, cookie):
    def counted(data):
        return struct.pack(">H", len(data)) + data
    return (struct.pack(">H", 256) + counted(b"lab-07") + counted(str(display).encode()) +
            counted(b"MIT-MAGIC-COOKIE-1") + counted(cookie))


AUTHORITY = [b"\x03" + authority(3, bytes(range(16))),
             b"\x00" + authority(7, b"\xaa" * 16) + authority(0, b"\x55" * 16)]

AUTHORIZE_CONF = [
    "UseInternalAuthorization = true\nLocalAdminAutoUnlockScreen=yes\nNoImmediateLoginForVista = 1\n"
    "ShowLoginFormImmediate = on\nLogoutAfterSleepMode = TRUE\nEnableAccessibilityShortcuts = true\n"
    "LogoffButtonAction = shutdown\nLoginLogo = /opt/kestrum/logo.png\nPostLoginProgram = /usr/bin/true\n",
    "# lab 2\n  logoutaftersleepmode\t=\ttrue  # after sleep\n\nLOGOFFBUTTONACTION = Restart\n",
]

AUTOLOGON = ["[Autologon]\nUserName=kestrum_login\n", "; shared\n[autologon]\r\nusername = lab-user\r\n"]

CONFIG_INI = ["\ufeff[Params]\nServerIp=http://user:pw@10.0.0.5:8080/kestrum\nServerPassword=\"lab secret\"\n"
              "UnlockPassword=Teach3r!\nRoom=r1\nModel=m1\nImage=i1\n"]

NOTICE = ["1<response><title>Lab</title><message>Please save your work</message></response>"]

HTTP = [
    "GET /kestrum/guard?test=abc&hostname=LAB-07&mac=00:1A:2B:3C:4D:5E HTTP/1.0\r\n\r\n",
    "POST /kestrum/guard?hostname=LAB-07&nochange=12&mac=00:1A:2B:3C:4D:5E HTTP/1.0\r\n"
    "Content-Length: 16\r\n\r\n0123456789abcdef",
    "GET /kestrum/guard7?hostname=LAB-07&check=abc&mac=00:1A:2B:3C:4D:5E&sm=xyz HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
    "GET /kestrum/get_banner?id=1 HTTP/1.0\r\n\r\n",
    "POST /kestrum/dataxchange?hostname=LAB-07&command=start_class&mac=00:1A:2B:3C:4D:5E HTTP/1.1\r\n"
    "Host: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
]


def enc(texts):
    return ["1" + t for t in texts]


def write(target, samples):
    folder = os.path.join(HERE, "seeds", target)
    os.makedirs(folder, exist_ok=True)
    for i, sample in enumerate(samples):
        data = sample if isinstance(sample, bytes) else sample.encode("utf-8")
        with open(os.path.join(folder, f"seed-{i:02d}"), "wb") as f:
            f.write(data)


PACKET_ID = bytes.fromhex("00112233445566778899AABBCCDDEEFF")
write("envelope_fuzz", enc(COMMANDS[:4] + STATES[:1]) + [b"\x00\xf2", b"\x00\xf3"])
write("websocket_fuzz", enc(COMMANDS[:3] + ['<response id="00112233445566778899AABBCCDDEEFF"/>']) +
      [b"1" + PACKET_ID[1:] + b"\x00\xf2", PACKET_ID + b"\xf2"])
write("control_state_fuzz", STATES)
write("server_commands_fuzz", COMMANDS)
write("local_link_fuzz", enc(LINK_REQUESTS))
write("desk_commands_fuzz", enc(DESK_COMMANDS))
write("guard_ini_fuzz", enc(SETTINGS))
write("more_data_fuzz", enc(MORE_DATA))
write("key_store_fuzz", KEY_STORE)
write("notice_fetch_fuzz", NOTICE + [bytes(48)])
write("authorize_conf_fuzz", AUTHORIZE_CONF)
write("autologon_ini_fuzz", AUTOLOGON)
write("config_ini_fuzz", CONFIG_INI)
write("x_proc_net_unix_fuzz", NET_UNIX)
write("x_server_args_fuzz", X_ARGS + [":0", ":12.1", "localhost:10.0"])
write("x_authority_fuzz", AUTHORITY)
write("labsim_request_fuzz", HTTP)
