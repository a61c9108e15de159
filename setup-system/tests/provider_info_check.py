# Checks what `vexlor-setup-system provider-info` printed, independently of
# the program's own JSON code.
#
#   python3 provider_info_check.py KIT_IDENTITY_FILE < program-output
#
# Prints "ok" when the output is one compact JSON line whose keys stand in the
# reply's order and whose three digests equal an independent computation.
import json
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, '..', '..', 'provider-v3', 'tests'))
from provider_identity_check import expected_digests  # noqa: E402

KEYS = ['protocol_version', 'provider_id', 'harness_id', 'provider_version', 'provider_build_digest',
        'supported_commands', 'supported_operations', 'supported_os', 'supported_arch',
        'permission_profiles', 'projection_profile', 'scoped_projection_profiles',
        'status_request_fields', 'plan_request_fields']
PROFILE_KEYS = ['profile_id', 'digest', 'component_kinds', 'projection_kinds', 'native_namespaces',
                'bundle_formats', 'max_files', 'max_bytes']

output = sys.stdin.buffer.read().decode('utf-8')
if output.count('\n') != 1 or not output.endswith('\n'):
    sys.exit('not exactly one line')
line = output[:-1]
reply = json.loads(line, object_pairs_hook=lambda pairs: pairs)


def keys(pairs):
    return [k for k, _ in pairs]


def member(pairs, key):
    return dict(pairs)[key]


if keys(reply) != KEYS:
    sys.exit('keys: %r' % keys(reply))
if json.dumps(json.loads(line), separators=(',', ':'), ensure_ascii=False) != line:
    sys.exit('not compact')
if keys(member(reply, 'projection_profile')) != PROFILE_KEYS:
    sys.exit('profile keys')
scoped = member(reply, 'scoped_projection_profiles')
if len(scoped) != 1 or keys(scoped[0]) != PROFILE_KEYS + ['target_scope']:
    sys.exit('scoped profiles')

with open(sys.argv[1], 'rb') as kit:
    build, global_digest, project_digest = expected_digests(kit.read())
found = (member(reply, 'provider_build_digest'), member(member(reply, 'projection_profile'), 'digest'),
         member(scoped[0], 'digest'))
if found != (build, global_digest, project_digest):
    sys.exit('digests %r, expected %r' % (found, (build, global_digest, project_digest)))
print('ok')
