# Checks what `vexlor-setup-system provider-info` printed, independently of
# the program's own JSON code.
#
#   python3 provider_info_check.py KIT_IDENTITY_FILE < program-output
#
# Builds the whole expected reply from the provider's published facts, with
# its three digests computed here, and prints "ok" when the output is exactly
# that reply as one compact JSON line.
import json
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, '..', '..', 'provider-v3', 'tests'))
from provider_identity_check import GLOBAL_PROFILE, PROJECT_PROFILE, expected_digests, written_profile  # noqa: E402,E501

with open(sys.argv[1], 'rb') as kit:
    build, global_digest, project_digest = expected_digests(kit.read())

expected = {
    'protocol_version': 3,
    'provider_id': 'vexlor-setup-system',
    'harness_id': 'vexlor-code',
    'provider_version': '0.0.94',
    'provider_build_digest': build,
    'supported_commands': ['provider-info', 'validate-bundle', 'plan-operation', 'apply-operation',
                           'recover-operation', 'status', 'launch'],
    'supported_operations': ['install', 'replace', 'backup', 'restore', 'remove', 'reset',
                             'software_install', 'software_update', 'software_remove', 'launch',
                             'patch_instruction_region', 'detach_instruction_region'],
    'supported_os': ['linux', 'macos', 'windows'],
    'supported_arch': ['x86_64', 'arm64'],
    'permission_profiles': ['default'],
    'projection_profile': written_profile(GLOBAL_PROFILE, global_digest),
    'scoped_projection_profiles': [written_profile(PROJECT_PROFILE, project_digest)],
    'status_request_fields': ['target_scope'],
    'plan_request_fields': ['target_scope', 'end_state', 'capture_mode', 'recovery_mode',
                            'instruction_section'],
}
# Python keeps insertion order, so this is the reply's key order too.
line = json.dumps(expected, separators=(',', ':'), ensure_ascii=False) + '\n'

output = sys.stdin.buffer.read().decode('utf-8')
if output != line:
    sys.exit('printed:\n%s\nexpected:\n%s' % (output, line))
print('ok')
