# Computes, independently of the program, the provider build digest and the
# digests of the global and the project projection profiles from the
# provider's published facts.
#
#   python3 provider_identity_check.py < kit-identity-document
#
# Prints three lines: build digest, global profile digest, project profile
# digest.
import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'setup-core', 'tests'))
from canonical_json import encode, tagged_digest  # noqa: E402


GLOBAL_PROFILE = {
    'profile_id': 'vexlor/native-and-marketplace/1',
    'component_kinds': ['instruction', 'skill', 'agent', 'command', 'setting', 'plugin'],
    'projection_kinds': ['native_files', 'marketplace', 'plugin'],
    'native_namespaces': ['VEXLOR.md', 'settings.json', 'skills', 'agents', 'commands', 'rules',
                          'workflows', 'output-styles', 'routines', 'themes'],
    'bundle_formats': ['zotrel-bundle/2'],
    'max_files': 8192,
    'max_bytes': 67108864,
}
PROJECT_PROFILE = {
    'profile_id': 'vexlor/native-files/project/1',
    'component_kinds': ['instruction'],
    'projection_kinds': ['native_files'],
    'native_namespaces': ['VEXLOR.md'],
    'bundle_formats': ['zotrel-bundle/2'],
    'max_files': 8192,
    'max_bytes': 67108864,
    'target_scope': 'project',
}


def expected_digests(kit_text):
    """The build digest and the global and project profile digests."""
    kit = json.loads(kit_text)
    identity = {
        'provider_id': 'vexlor-setup-system',
        'provider_version': '0.0.94',
        'protocol_version': 3,
        'harness_id': 'vexlor-code',
        'kit_aggregate_digest': kit.get('aggregate_digest') if isinstance(kit, dict) else None,
    }
    build = 'sha256:' + hashlib.sha256(encode(identity).encode('utf-8')).hexdigest()
    tag = 'zotrel:provider-projection:v3'
    return build, tagged_digest(tag, GLOBAL_PROFILE)[1], tagged_digest(tag, PROJECT_PROFILE)[1]


def written_profile(profile, digest):
    """The profile as provider-info writes it: the digest second."""
    items = list(profile.items())
    return dict(items[:1] + [('digest', digest)] + items[1:])


if __name__ == '__main__':
    for digest in expected_digests(sys.stdin.buffer.read()):
        print(digest)
